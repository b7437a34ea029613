#pragma once
// What asynchronous calls hand back, for a test to wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quillmere::wire {

template <class T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The first n results; fails the test when they do not come.
  std::vector<T> Wait(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; }))
        << got_.size() << " of " << n;
    return got_;
  }
  // Whether n results have come within d, for a test that moves a clock while it waits.
  bool Has(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return got_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> got_;
};

}  // namespace quillmere::wire
