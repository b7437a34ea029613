#pragma once
// The host's settings, given at start and copied into the host whole.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "host/direct_path.h"
#include "host/workbridge/messages.h"
#include "net/wire/read_clock.h"

namespace quillmere::host {

using namespace std::chrono_literals;

// Every wait of the host, so tests can run on short ones.
struct Durations {
  base::Duration silence = 8s;        // a link that sends nothing this long ends
  base::Duration hello = 10s;         // for the client's hello
  base::Duration refused = 300ms;     // a refused peer's carrier stays open this long
  base::Duration bye = 250ms;         // between a parting STATUS and the close
  base::Duration close_wait = 1s;     // the host's close waits this long for its links
  base::Duration relay_grace = 5s;    // the relay stays this long after a move
  base::Duration session_retry = 3s;  // after the remote session failed to open
  base::Duration picture_retry = 1s;  // the first delay of a picture retry
  // A picture's start, or a feature's keys, wait this long for the desktop's
  // session; then the phone hears that the desktop isn't answering.
  base::Duration desktop_wait = 3s;
  base::Duration stall = 1s;          // a full frame window this long starts afresh
  base::Duration key_remake = 1s;     // a young stream is made again for a key frame after this
  base::Duration lock_tick = 500ms;   // the lock screen is looked at this often
  base::Duration stats_tick = 1s;     // system statistics this often
  base::Duration accept_retry = 1s;   // after a failed accept
  base::Duration write = 10s;         // a write to the link port that the peer does not take ends its link
  base::Duration direct_budget = 10s;  // connecting a direct path may take this long
  base::Duration switch_wait = 10s;    // for the phone's DIRECT_SWITCH once the host chose its path
  base::Duration limits_kept = 20s;    // the relay's picture limits stay this long after a move
  base::Duration frame_rate_window = 10s;  // a frame's rate is measured over this
  base::Duration worker_stall = 5s;        // a write to the worker the worker does not take ends its pipe
  base::Duration host_stall = 30s;         // the worker's write to the per-session host, likewise
  base::Duration caps_watch = 3s;          // the worker looks at its capability words this often
};

struct Config {
  std::string name;     // how phones list this computer
  std::string model;    // the computer's model name
  std::string version;  // the program's version text
  int64_t build = 0;
  // The relay bases, tried in turn; empty when the relay is off.
  std::vector<std::string> relay;
  int threads = 2;          // encoder threads
  std::string os;           // the system's word; empty reads as "linux"
  std::string desktop;      // the desktop kind; empty reads as "gnome" on Linux
  std::string os_version;   // empty: read from the system on Linux
  std::map<uint8_t, std::vector<uint32_t>> actions;  // ACTION byte to chord; empty: the default table
  bool worker = false;      // the signed-in user's worker of the service
  bool own_dir = false;     // the data folder was given with -dir
  // Receives a link's performance report.
  std::function<void(const std::map<std::string, double>&, const std::map<std::string, std::string>&)> perf;
  // Told when a link tried an armed setup code (code, accepted, device id as hex).
  std::function<void(const std::string&, bool, const std::string&)> setup_tried;
  bool setup_from_here = false;
  // Told when a phone's client information arrives, with the link's path
  // ("direct", "relay" or "p2p"), empty for a pairing-only link: the install
  // counts' paired-phone and first-link milestones.
  std::function<void(const std::string& via)> phone_introduced;
  // Told when a pairing link has just added its device to the pairing store
  // (the device id as hex): what was kept for an earlier pairing of that id goes.
  std::function<void(const std::string& device)> paired;
  Durations waits;
  // The per-session host leaves the worker's notes in the phones' mailboxes
  // through this; done hears whether a note was left. Absent: none is left.
  std::function<void(workbridge::MailMsg note, std::function<void(bool)> done)> leave_note;
  // The worker can paste (it has a clipboard).
  std::function<bool()> pastes;
  // Opens direct paths for links that move off the relay; absent: offers are refused with "off".
  DirectOpener direct;
  // The memory that frames being received may hold, all links of the port together.
  int64_t frame_budget = int64_t{64} << 20;
  // A frame from the link port arriving slower than this (bytes a second)
  // over a whole window ends its link: a trickle cannot hold its memory.
  int64_t frame_min_rate = int64_t{16} << 10;
  // What the link port's silence and frame rates are measured by; none: the steady clock.
  std::shared_ptr<wire::ReadClock> read_clock;

  // The system's word, "linux" when none is set.
  std::string Os() const { return os.empty() ? "linux" : os; }
  // The configured version, else on Linux the release file's.
  std::string OsVersion() const;
};

}  // namespace quillmere::host
