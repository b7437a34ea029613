#pragma once
// The clipboard as the features use it, and the platform's desktop parts
// that the start-up hands the host: a clipboard to watch, a link opener and
// a notification.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "host/feature.h"

namespace quillmere::host {

struct ClipState {
  std::string text;   // the clipboard's last known text
  bool ours = false;  // this program put it there and nobody changed it since
};

// Puts back what the clipboard held when it was taken (every format, not only text).
using ClipRestore = std::function<base::Status()>;

// What the features need of a clipboard.
class Clip {
 public:
  virtual ~Clip() = default;
  // Presses the paste keys in the front app; terminal: a terminal is in front.
  virtual base::Status Paste(bool terminal) = 0;
  // Presses Enter.
  virtual base::Status Return() = 0;
  virtual base::Status Set(std::string_view text) = 0;
  virtual ClipState State() = 0;
  // What the clipboard holds now, to put back later; none when there is nothing it can keep.
  virtual ClipRestore Keep() { return nullptr; }
  // Whether Paste(true) presses Ctrl+Shift+V rather than Ctrl+V.
  virtual bool ShiftsInTerminals() const { return true; }
};

// A platform clipboard that the host watches from Start on: it reports
// each text another program copies, and never its own writes.
class ClipboardPart {
 public:
  virtual ~ClipboardPart() = default;
  virtual void Start(std::function<void(const std::string&)> copied) = 0;
  virtual base::Status Set(std::string_view text) = 0;
  virtual ClipState State() = 0;
  virtual ClipRestore Keep() { return nullptr; }
};

// The platform's desktop parts; each may be absent.
struct Parts {
  std::shared_ptr<ClipboardPart> clipboard;
  std::function<base::Status(const std::string& url)> open_url;
  std::function<void(const std::string& title, const std::string& body, const std::string& path)> notify;
  // Added to a notification's body when a click shows one file, or several.
  std::string show_it = ". Click to show it.";
  std::string show_them = ". Click to show them.";
};

// The computer's actions for the file centre.
class DesktopActions {
 public:
  // What SetClipboard answers.
  static constexpr uint8_t kDone = 0, kNotSet = 2, kNotPasted = 3;

  virtual ~DesktopActions() = default;
  virtual base::Status OpenURL(const std::string& url) = 0;
  // Sets the clipboard and, when asked, pastes it into the front app a
  // moment later; only for a link that controls the computer. done gets the
  // answer once, maybe before this returns; never when the host stops first.
  virtual void SetClipboard(const Peer& from, const std::string& text, bool paste,
                            std::function<void(uint8_t)> done) = 0;
  virtual void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) = 0;
};

// The host's clipboard over a platform part: the part's text, the host's key taps.
class PartsClip : public Clip {
 public:
  PartsClip(std::shared_ptr<ClipboardPart> part, FeatureHost& host) : part_(std::move(part)), host_(host) {}
  // Left Ctrl with V, whatever is in front.
  base::Status Paste(bool) override { return host_.TapKeys({29, 47}); }
  base::Status Return() override { return host_.TapKeys({28}); }
  base::Status Set(std::string_view text) override { return part_->Set(text); }
  ClipState State() override { return part_->State(); }
  ClipRestore Keep() override { return part_->Keep(); }
  bool ShiftsInTerminals() const override { return false; }

 private:
  const std::shared_ptr<ClipboardPart> part_;
  FeatureHost& host_;
};

}  // namespace quillmere::host
