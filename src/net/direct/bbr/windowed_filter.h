#pragma once
// A windowed best-value filter over round trips (Kathleen Nichols' algorithm):
// it keeps the best, second-best and third-best samples of the last window so
// that an old best can age out without rescanning history.

#include <array>
#include <cstdint>

namespace quillmere::direct::bbr {

// Compare(a, b) answers 1, 0 or -1 as a is better than, as good as or worse than b.
// The value V{} marks an empty filter.
template <typename V, typename Compare>
class WindowedFilter {
 public:
  using Time = uint64_t;  // round-trip counts

  explicit WindowedFilter(Time window_length) : window_length_(window_length) {}

  void Update(const V& s, Time t) {
    auto at_least = [](const V& a, const V& b) { return Compare{}(a, b) >= 0; };
    auto equal = [](const V& a, const V& b) { return Compare{}(a, b) == 0; };
    if (equal(estimates_[0].sample, V{}) || at_least(s, estimates_[0].sample) ||
        t - estimates_[2].time > window_length_) {
      Reset(s, t);
      return;
    }
    if (at_least(s, estimates_[1].sample)) {
      estimates_[1] = estimates_[2] = {s, t};
    } else if (at_least(s, estimates_[2].sample)) {
      estimates_[2] = {s, t};
    }
    if (t - estimates_[0].time > window_length_) {
      // The best aged out: the others move up and the new sample fills in.
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {s, t};
      if (t - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (equal(estimates_[1].sample, estimates_[0].sample) &&
        t - estimates_[1].time > window_length_ / 4) {
      // A quarter of the window without a second-best: take this one.
      estimates_[1] = estimates_[2] = {s, t};
      return;
    }
    if (equal(estimates_[2].sample, estimates_[1].sample) &&
        t - estimates_[2].time > window_length_ / 2) {
      estimates_[2] = {s, t};
    }
  }

  void Reset(const V& s, Time t) { estimates_[0] = estimates_[1] = estimates_[2] = {s, t}; }

  const V& GetBest() const { return estimates_[0].sample; }
  const V& GetSecondBest() const { return estimates_[1].sample; }
  const V& GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Sample {
    V sample{};
    Time time = 0;
  };
  Time window_length_;
  std::array<Sample, 3> estimates_{};
};

// Larger is better.
template <typename V>
struct MaxFilter {
  int operator()(const V& a, const V& b) const { return a > b ? 1 : a < b ? -1 : 0; }
};

}  // namespace quillmere::direct::bbr
