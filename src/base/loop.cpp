#include "base/loop.h"

#include <algorithm>

namespace quillmere::base {

namespace {

thread_local const Loop* running = nullptr;

}  // namespace

Loop::Loop(int threads) : work_(io_.get_executor()) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      running = this;
      io_.run();
      running = nullptr;
    });
  }
}

Loop::~Loop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

bool Loop::OnLoop() const { return running == this; }

Loop& Loop::Shared() {
  // Never destroyed: sockets may still close on it while statics go.
  static Loop* shared = new Loop(2);
  return *shared;
}

}  // namespace quillmere::base
