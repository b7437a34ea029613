#pragma once
// The Windows desktop parts (Windows builds only): the clipboard, power
// requests that keep the computer awake, the battery, web links, showing a
// file in Explorer and starting at sign-in.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "core/base/format.h"
#include "host/clip.h"
#include "platform/windows/winparts/weblink.h"

namespace quillmere::winparts {

// The Windows clipboard, watched from a hidden window on a thread of its own:
// it reports what other programs copy (never its own writes), honours the
// marker by which a program keeps its copies out of clipboard monitoring,
// and can take and put back the clipboard's plain formats. The thread holds
// what it uses: a program that holds it up (a copy whose owner renders it on
// demand and stops answering) holds up no caller past the answer limit, nor
// the clipboard's end.
class Clipboard : public host::ClipboardPart {
 public:
  struct Waits {
    int open_tries = 10;
    int open_gap_ms = 10;
    int busy_retries = 20;
    unsigned busy_gap_ms = 100;
    base::Duration answer_limit = std::chrono::seconds(5);  // a call, and the end, wait this long for the thread
  };
  Clipboard();
  explicit Clipboard(Waits waits);
  ~Clipboard() override;

  void Start(std::function<void(const std::string&)> copied) override;
  base::Status Set(std::string_view text) override;
  host::ClipState State() override;
  host::ClipRestore Keep() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Holds the system's power requests that keep the computer, and optionally its display, awake.
class Awake {
 public:
  std::string reason;  // empty: the default
  ~Awake();
  void Set(bool system, bool display);
  std::pair<bool, bool> State();

 private:
  std::mutex mu_;
  void* handle_ = nullptr;
  bool system_ = false, display_ = false;
};

// Whether the computer runs on battery, and its charge (-1 when unknown).
std::pair<bool, int> Battery();
base::Status OpenURL(const std::string& text);
// Shows the file selected in Explorer, or opens the folder.
base::Status Show(const std::string& path);
bool StartsAtSignIn(const std::string& program);
base::Status SetStartAtSignIn(const std::string& program, bool on);

}  // namespace quillmere::winparts
