#pragma once
// A growable ring of slots: the per-packet store of the bandwidth sampler.
//
// It doubles only when full and never shrinks, so a connection reaches its
// working size early and then records packets without allocating.

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace quillmere::direct::bbr {

template <typename T>
class RingBuffer {
 public:
  void Init(size_t slots) {
    ring_.assign(slots, T{});
    head_pos_ = tail_pos_ = 0;
    full_ = false;
  }
  void Clear() {
    for (auto& slot : ring_) slot = T{};
    head_pos_ = tail_pos_ = 0;
    full_ = false;
  }

  bool Empty() const { return !full_ && head_pos_ == tail_pos_; }
  size_t Len() const {
    if (full_) return ring_.size();
    return tail_pos_ >= head_pos_ ? tail_pos_ - head_pos_ : tail_pos_ + ring_.size() - head_pos_;
  }
  size_t Slots() const { return ring_.size(); }

  void PushBack(T x) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_pos_] = std::move(x);
    tail_pos_ = (tail_pos_ + 1) % ring_.size();
    full_ = tail_pos_ == head_pos_;
  }

  // The caller makes sure the ring is not empty.
  T PopFront() {
    assert(!Empty());
    T x = std::exchange(ring_[head_pos_], T{});
    head_pos_ = (head_pos_ + 1) % ring_.size();
    full_ = false;
    return x;
  }
  T& Front() {
    assert(!Empty());
    return ring_[head_pos_];
  }
  // The slot i places from the front; i is below Len().
  T& At(size_t i) {
    assert(i < Len());
    return ring_[(head_pos_ + i) % ring_.size()];
  }
  const T& At(size_t i) const {
    assert(i < Len());
    return ring_[(head_pos_ + i) % ring_.size()];
  }

 private:
  void Grow() {
    // Only a full ring (or one without slots) grows, so every old slot moves.
    const size_t old = ring_.size();
    std::vector<T> grown(old == 0 ? 1 : 2 * old);
    for (size_t i = 0; i < old; ++i) grown[i] = std::move(ring_[(head_pos_ + i) % old]);
    ring_ = std::move(grown);
    head_pos_ = 0;
    tail_pos_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_pos_ = 0;
  size_t tail_pos_ = 0;
  bool full_ = false;
};

}  // namespace quillmere::direct::bbr
