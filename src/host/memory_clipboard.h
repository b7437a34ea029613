#pragma once
// An in-memory clipboard for tests and for systems without a desktop
// clipboard: it keeps one text, tells which text is its own, and lets a
// test copy as another program would.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/clip.h"

namespace quillmere::host {

class MemoryClipboard : public ClipboardPart {
 public:
  void Start(std::function<void(const std::string&)> copied) override {
    std::lock_guard lock(mu_);
    copied_ = std::move(copied);
  }
  base::Status Set(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail("the clipboard isn't being watched");
    state_ = {std::string(text), true};
    ++writes_;
    return base::Ok();
  }
  ClipState State() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Keeps the text as the whole of what it holds.
  ClipRestore Keep() override {
    std::lock_guard lock(mu_);
    if (!keeps_) return nullptr;
    return [this, text = state_.text] { return Set(text); };
  }

  // Another program copies the text; the watcher hears of it when it changed.
  void Copy(const std::string& text) {
    std::function<void(const std::string&)> tell;
    {
      std::lock_guard lock(mu_);
      const bool changed = text != state_.text || state_.ours;
      state_ = {text, false};
      if (changed && !text.empty()) tell = copied_;
    }
    if (tell) tell(text);
  }
  void SetFailing(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  void SetKeeps(bool on) {
    std::lock_guard lock(mu_);
    keeps_ = on;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // The clipboard as a desktop session serves it: Ctrl+Shift+V in a terminal.
  std::shared_ptr<Clip> AsClip(FeatureHost& host) { return std::make_shared<Desktop>(*this, host); }

 private:
  class Desktop : public Clip {
   public:
    Desktop(MemoryClipboard& c, FeatureHost& host) : c_(c), host_(host) {}
    base::Status Paste(bool terminal) override {
      return host_.TapKeys(terminal ? std::vector<uint32_t>{29, 42, 47} : std::vector<uint32_t>{29, 47});
    }
    base::Status Return() override { return host_.TapKeys({28}); }
    base::Status Set(std::string_view text) override { return c_.Set(text); }
    ClipState State() override { return c_.State(); }
    ClipRestore Keep() override { return c_.Keep(); }

   private:
    MemoryClipboard& c_;
    FeatureHost& host_;
  };

  std::mutex mu_;
  std::function<void(const std::string&)> copied_;
  ClipState state_;
  bool fail_ = false;
  bool keeps_ = false;
  int writes_ = 0;
};

}  // namespace quillmere::host
