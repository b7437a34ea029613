#pragma once
// The clipboard both ways: text copied on the computer goes to the watching
// phone, the controlling phone's text becomes the clipboard, and a phone's
// PASTE_TEXT is pasted into the front app through the clipboard, which is
// put back afterwards unless somebody copied something meanwhile.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/clip.h"
#include "host/feature.h"

namespace quillmere::host {

using namespace std::chrono_literals;

struct PasteWaits {
  base::Duration keys = 150ms;      // clipboard set, then the paste keys
  base::Duration enter = 180ms;     // paste keys, then Enter
  base::Duration restore = 1530ms;  // clipboard set, then put back
  base::Duration actions = 120ms;   // the file centre's set, then the paste keys
};

class ClipboardFeature : public Feature {
 public:
  using Waits = PasteWaits;
  static constexpr size_t kMaxText = 1'000'000;  // bytes of a copied or a phone's text

  // front_is_terminal: whether the app in front is a terminal (absent: never).
  ClipboardFeature(std::shared_ptr<Clip> clip, Waits waits = {}, std::function<bool()> front_is_terminal = {});

  Stage stage() const override { return Stage::kClipboard; }
  void Joined(FeatureHost& host) override { host_ = &host; }
  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;

  // Text copied on the computer: sent to the watching phone, if any, and kept for nobody.
  void Copied(const std::string& text);
  // The file centre's clipboard action (a DesktopActions status byte).
  uint8_t SetClipboard(const Link& from, const std::string& text, bool paste);

 private:
  // True when the paste took the record; false hands it back to the link, which types it.
  bool Paste(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  void PasteKeys(const std::string& text, bool enter);
  void Restore(uint64_t series);
  bool FrontIsTerminal() const { return front_is_terminal_ && front_is_terminal_(); }

  const std::shared_ptr<Clip> clip_;
  const Waits waits_;
  const std::function<bool()> front_is_terminal_;
  FeatureHost* host_ = nullptr;

  // The paste in progress: what to put back, and when.
  std::mutex mu_;
  std::string saved_;    // the clipboard's text before the series of pastes
  ClipRestore kept_;     // or all of its formats
  std::string text_;     // the last paste's text
  uint64_t restore_ = 0; // the pending restore's number; 0 when none is pending
  uint64_t next_ = 0;
};

// The host's desktop actions over the platform's parts.
class PartsActions : public DesktopActions {
 public:
  PartsActions(Parts parts, std::shared_ptr<ClipboardFeature> clipboard)
      : parts_(std::move(parts)), clipboard_(std::move(clipboard)) {}
  base::Status OpenURL(const std::string& url) override;
  uint8_t SetClipboard(const Link& from, const std::string& text, bool paste) override;
  void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) override;

 private:
  const Parts parts_;
  const std::shared_ptr<ClipboardFeature> clipboard_;
};

}  // namespace quillmere::host
