#pragma once
// The long-lived services of a running host in one named structure: the host
// and the features it serves, with the services beside them that the
// assistant tools, the local viewer and the Windows worker reach. They start
// in one order before the link port listens and stop in the reverse one.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agents/awake/feature.h"
#include "agents/away/service.h"
#include "agents/context_service.h"
#include "agents/disk/service.h"
#include "agents/guard/desk.h"
#include "agents/limits/feature.h"
#include "agents/process.h"
#include "agents/resume/service.h"
#include "agents/sessions/service.h"
#include "features/apps/service.h"
#include "features/deck/feature.h"
#include "features/files/feature.h"
#include "features/files/local.h"
#include "features/midi/midi.h"
#include "features/sound/feature.h"
#include "features/workkind/workkind.h"
#include "host/host.h"
#include "net/mailbox/sender.h"
#include "net/relayaddr/relayaddr.h"
#include "net/store/store.h"

namespace quillmere::cmd {

struct GlobalFlags;
struct Services;
struct Starting;

// One feature of the program: its name in the tests of the features' orders,
// what it declares, and how it starts on the host (a feature whose service
// this computer lacks leaves itself out).
struct FeatureRow {
  const char* name;
  host::Declared (*declaration)();
  void (*start)(Services& s, Starting& with);
};

// Every feature the program may start, in the order Services::Start starts
// them; the one list both the start and the worker bridge read.
std::span<const FeatureRow> FeatureTable();

// What every feature of the table declares, whether or not it starts here:
// the per-session host carries these kinds for its worker.
std::vector<host::Declared> FeatureDeclarations();

struct Services {
  // Starts the services the features share, then each feature of the table
  // on `host`, with the data folder of `f`; the relay (may be null) carries
  // the limits' mail to phones away.
  static std::unique_ptr<Services> Start(std::unique_ptr<host::Host> host, const GlobalFlags& f, store::Store& store,
                                         std::shared_ptr<relayaddr::List> relay, const std::string& os);
  // The host alone, with no features: the service's per-session host, whose worker runs them.
  static std::unique_ptr<Services> Bare(std::unique_ptr<host::Host> host);
  // Stops them first.
  ~Services();
  // In the reverse order of the start: what serves from outside the links
  // (the sound, the guard's desk, the send socket), then the host, which ends
  // every link and lets go of the desktop's session, then the desktop (when
  // `end_desktop` is set), then the services the links used: what of theirs
  // still waits on a desktop that stopped answering ends with it. Later calls do nothing.
  void Stop();

  std::function<void()> end_desktop;
  std::unique_ptr<host::Host> host;
  std::shared_ptr<apps::Service> apps;  // null without the desktop's shell
  std::shared_ptr<host::DesktopActions> desktop;
  std::shared_ptr<files::Feature> files;            // its centre takes the files both ways
  std::unique_ptr<files::LocalServer> send_socket;  // `quillmere-host send`; null when not served
  std::shared_ptr<midi::Service> midi;
  std::shared_ptr<agents::guard::Desk> desk;
  std::shared_ptr<sound::Feature> sound;  // null where the sound can't be recorded
  std::shared_ptr<agents::TableCache> tables;  // the process table, one cache for every reader
  std::shared_ptr<agents::sessions::Service> sessions;
  std::shared_ptr<agents::away::Service> away;  // notes to phones away
  std::shared_ptr<agents::ContextService> context;
  std::shared_ptr<workkind::Service> work;
  mailbox::Sender mail;                     // the limits' alerts to phones away
  std::shared_ptr<agents::limits::Feature> limits;  // its service() holds the limits
  std::shared_ptr<agents::resume::Service> resume;  // null without the limits or the sessions
  std::shared_ptr<agents::awake::Feature> awake;    // the keep-awake keeper and the links that only look
  std::shared_ptr<deck::Feature> deck;      // the deck store, and the edits and notices delivered to phones
  std::shared_ptr<agents::disk::Service> disk;      // the agents' disk use, for phones that watch it

 private:
  bool stopped_ = false;
};

}  // namespace quillmere::cmd
