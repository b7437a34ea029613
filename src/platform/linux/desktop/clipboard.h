#pragma once
// The session's clipboard through a Mutter remote-desktop session of its own:
// text copied in the session is reported, text (or data of other types) set
// here is offered to the session's apps, and the paste and Return keys can be
// tapped. Self-contained: the host adapts it to its own clipboard contract.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace quillmere::desktop {

class Desktop;

// The text types, by preference: offered when text is set, looked for when reading.
inline const std::vector<std::string> kTextTypes = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                                    "STRING", "TEXT"};

// Which copies made by others are read and reported; portable, so its rules
// are tested without a session. Not locked: its owner locks it.
class CopyFollower {
 public:
  struct Read {
    uint64_t change = 0;
    std::string type;
    bool reoffer = false;  // an emptied clipboard offered again in one type
  };
  // An owner change; the change number to settle, or nothing when the owner is this program.
  std::optional<uint64_t> OwnerChanged(bool ours, std::vector<std::string> types);
  // This program set the clipboard.
  void SetByUs();
  // The settle time of a change passed: what to read, or nothing.
  std::optional<Read> Settled(uint64_t change);
  // The text read for a change: whether it is to be reported. Updates known.
  bool Got(const Read& read, const std::string& text, base::Clock::time_point now);

  bool ours = false;
  std::string known;

 private:
  uint64_t change_ = 0;
  std::vector<std::string> offer_;
  bool emptied_ = false;
  std::string sent_;
  base::Clock::time_point sent_at_{};
};

// The text as read from the clipboard: empty when longer than the limit or
// not UTF-8, else with CR LF turned into LF.
std::string CleanCopiedText(std::string bytes, size_t limit = 1000000);

struct ClipboardConfig {
  base::Duration settle = std::chrono::milliseconds(100);
  base::Duration first_wait = std::chrono::seconds(1);
  base::Duration most_wait = std::chrono::seconds(30);
  base::Duration io_limit = std::chrono::seconds(5);
  base::Duration call_limit = std::chrono::seconds(5);  // a call to the compositor, for its answer
  base::Duration type_settle = std::chrono::milliseconds(120);  // Type: set, then the paste keys
};

class Clipboard {
 public:
  using Connector = std::function<base::Result<std::unique_ptr<sdbus::IConnection>>()>;
  Clipboard(std::shared_ptr<Desktop> d, ClipboardConfig config = {});
  // On the bus the function connects to (tests serve Mutter's side themselves).
  Clipboard(Connector connect, ClipboardConfig config = {});
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Called with each text copied in the session; set before Start.
  std::function<void(const std::string&)> on_copy;

  // Starts following the session's clipboard; returns at once.
  void Start();
  // Ends it; also done by the destructor.
  void Stop();

  // The last text known on the clipboard, and whether this program owns it.
  std::pair<std::string, bool> State();
  // Whether a remote-desktop session is open now.
  bool Open();
  base::Status Set(const std::string& text);
  // Offers data of the given types (type to bytes).
  base::Status SetTypes(std::map<std::string, std::string> data);
  // The clipboard's content in the type.
  base::Result<std::string> Text(const std::string& type);
  base::Result<std::string> Data(const std::string& type);
  // Ctrl+Shift+V (terminal) or Ctrl+V.
  base::Status Paste(bool terminal);
  base::Status Return();
  // Types a text that has no keys in the session's keymap: sets it, taps
  // Ctrl+V once the apps heard of it, and returns a settle time after the app
  // in front has read it (or the I/O limit passed), so keys typed next come
  // after it.
  base::Status Type(const std::string& text);

 private:
  struct Session;
  void Loop();
  base::Result<std::shared_ptr<Session>> OpenSession();
  void CloseSession();
  void Work(std::shared_ptr<Session> s);
  // The lanes' steps: reading a settled copy, and serving one paste.
  void ReadCopy(const CopyFollower::Read& read);
  void Transfer(Session& s, const std::string& type, uint32_t serial);
  base::Status Tap(const std::vector<uint32_t>& keys);

  const Connector connect_;  // holds the desktop it connects to
  const ClipboardConfig cfg_;
  base::Context stop_ = base::Context::Background().Child();

  std::mutex mu_;
  std::shared_ptr<Session> session_;
  base::Clock::time_point keys_from_{};
  std::map<std::string, std::string> owned_;
  CopyFollower copies_;
  uint64_t transfers_ = 0;  // pastes served so far, under mu_
  uint64_t ours_ = 0;       // times the compositor said this program owns the clipboard, under mu_
  base::Clock::time_point served_{};  // when the last paste was served, under mu_
  std::condition_variable transferred_;  // either count moved
  std::mutex read_mu_;
  std::thread loop_;
};

}  // namespace quillmere::desktop
