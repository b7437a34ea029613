#pragma once
// For tests: the stand-in of a desktop part that stops answering. Calls that
// pass the gate while it is closed wait until it opens again.

#include <condition_variable>
#include <mutex>

namespace quillmere::base::testing {

class Gate {
 public:
  void Close() { Set(false); }
  void Open() { Set(true); }
  // Waits while the gate is closed.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    opened_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // The calls waiting at it now.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    opened_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = true;
  int waiting_ = 0;
};

}  // namespace quillmere::base::testing
