#pragma once
// The memory of frames being received, shared by the carriers of a process,
// so that many links each sending part of a large frame cannot together hold
// more than this. A frame that does not fit waits, and its carrier stops
// reading, until others have finished or failed theirs.
//
// Small frames never wait: handshakes and the records that steer a link stay
// prompt whatever large frames are doing (their memory is bounded by the
// links, each reading one frame at a time). And one owner (the source a
// carrier's peer comes from) holds at most half of the budget, so that a
// single peer's half-sent frames cannot take all of it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quillmere::wire {

// Frames of at most this many bytes are not counted.
inline constexpr int64_t kSmallFrame = 64 << 10;

class FrameBudget {
 public:
  explicit FrameBudget(int64_t bytes) : left_(bytes) {}

  // Takes n bytes for owner; false when they are not free now, and then
  // `freed` is called once, without the budget's lock, after some have been
  // given back. A frame always fits while nothing else is taken, and fits
  // its owner's share while the owner holds nothing.
  bool Take(const std::string& owner, int64_t n, std::function<void()> freed);
  void Give(const std::string& owner, int64_t n);
  int64_t Taken();
  int64_t Taken(const std::string& owner);

 private:
  std::mutex mu_;
  int64_t left_;
  int64_t taken_ = 0;
  std::map<std::string, int64_t> owners_;  // what each owner holds, while it holds some
  std::deque<std::function<void()>> waiting_;
};

}  // namespace quillmere::wire
