#pragma once
// The clipboard both ways: text copied on the computer goes to the watching
// phone, the controlling phone's text becomes the clipboard, and a phone's
// PASTE_TEXT is pasted into the front app through the clipboard, which is
// put back afterwards unless somebody copied something meanwhile. What asks
// the desktop runs in order on the clipboard's lane, never on a link's
// records: a desktop that stops answering holds up only the clipboard.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/service.h"
#include "core/protocol/kinds.h"
#include "host/clip.h"
#include "host/feature.h"

namespace quillmere::host {
class Host;
}

namespace quillmere::clipboard {

using namespace std::chrono_literals;

struct PasteWaits {
  base::Duration keys = 150ms;      // clipboard set, then the paste keys
  base::Duration enter = 180ms;     // paste keys, then Enter
  base::Duration restore = 1530ms;  // clipboard set, then put back
  base::Duration actions = 120ms;   // the file centre's set, then the paste keys
};

class Feature : public host::Feature {
 public:
  using Waits = PasteWaits;
  static constexpr size_t kMaxText = 1'000'000;  // bytes of a copied or a phone's text

  // front_is_terminal: whether the app in front is a terminal (absent: never).
  Feature(std::shared_ptr<host::Clip> clip, Waits waits = {}, std::function<bool()> front_is_terminal = {});
  // Over a platform part, pasting with the host's key taps once joined.
  Feature(std::shared_ptr<host::ClipboardPart> part, Waits waits, std::function<bool()> front_is_terminal);

  // Among the records after the limits; PHONE_CLIPBOARD stops here even without a clipboard.
  static host::Declared Declaration() {
    return {.place = {.records = 120},
            .takes = {protocol::kPhoneClipboard},
            .reads = {protocol::kPasteText},
            .sends = {protocol::kClipboard}};
  }
  host::Declared declared() const override { return Declaration(); }
  void Joined(host::FeatureHost& host) override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;

  // Text copied on the computer: sent to the watching phone, if any, and kept for nobody.
  void Copied(const std::string& text);
  // The file centre's clipboard action; done gets a DesktopActions status byte.
  void SetClipboard(const host::Peer& from, const std::string& text, bool paste, std::function<void(uint8_t)> done);

 private:
  // True when the paste took the record; false hands it back to the link, which types it.
  bool Paste(const std::shared_ptr<host::Peer>& peer, std::span<const uint8_t> payload);
  // On the lane: through the clipboard, else typed.
  void PasteOnLane(const std::string& text, bool enter);
  void PasteKeys(const std::string& text, bool enter);
  void Restore(uint64_t series);
  // Runs step on the lane after the steps queued before it, while the host lives.
  void OnLane(std::function<void()> step);
  // Runs step on the lane once the wait has passed.
  void OnLaneAfter(base::Duration wait, std::function<void()> step);
  bool FrontIsTerminal() const { return front_is_terminal_ && front_is_terminal_(); }

  std::shared_ptr<host::Clip> clip_;  // set once, by the time the feature joins
  const std::shared_ptr<host::ClipboardPart> part_;
  const Waits waits_;
  const std::function<bool()> front_is_terminal_;
  host::FeatureHost* host_ = nullptr;

  // The paste in progress: what to put back, and when.
  std::mutex mu_;
  std::string saved_;    // the clipboard's text before the series of pastes
  host::ClipRestore kept_;  // or all of its formats
  std::string text_;     // the last paste's text
  uint64_t restore_ = 0; // the pending restore's number; 0 when none is pending
  uint64_t next_ = 0;
  base::Service lane_;  // last: its steps use the fields above
};

// The host's desktop actions over the platform's parts.
class PartsActions : public host::DesktopActions {
 public:
  PartsActions(host::Parts parts, std::shared_ptr<Feature> clipboard)
      : parts_(std::move(parts)), clipboard_(std::move(clipboard)) {}
  base::Status OpenURL(const std::string& url) override;
  void SetClipboard(const host::Peer& from, const std::string& text, bool paste,
                    std::function<void(uint8_t)> done) override;
  void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) override;

 private:
  const host::Parts parts_;
  const std::shared_ptr<Feature> clipboard_;
};

// The platform's desktop parts on the host: its clipboard becomes the
// feature's and is watched from now on (without one, PHONE_CLIPBOARD is still
// taken and a paste is typed); the actions are the file centre's.
std::shared_ptr<host::DesktopActions> Start(host::Host& host, host::Parts parts,
                                            std::function<bool()> front_is_terminal = {});

}  // namespace quillmere::clipboard
