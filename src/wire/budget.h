#pragma once
// The memory of frames being received, shared by the carriers of a process,
// so that many links each sending part of a large frame cannot together hold
// more than this. A frame that does not fit waits, and its carrier stops
// reading, until others have finished or failed theirs.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quillmere::wire {

class FrameBudget {
 public:
  explicit FrameBudget(int64_t bytes) : left_(bytes) {}

  // Takes n bytes; false when they are not free now, and then `freed` is
  // called once, without the budget's lock, after some have been given back.
  // A frame always fits while nothing else is taken.
  bool Take(int64_t n, std::function<void()> freed);
  void Give(int64_t n);
  int64_t Taken();

 private:
  std::mutex mu_;
  int64_t left_;
  int64_t taken_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace quillmere::wire
