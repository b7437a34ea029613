/*
 * Runs an io_context on a set of threads and tracks when guarded handlers may still touch their
 * owner. Lifetime counts handlers in and out through Enter and Leave. End closes the entrance,
 * waits for the count to reach zero, then runs the registered callbacks.
 */
#include "core/base/loop.h"

#include <algorithm>

namespace quillmere::base {

namespace {

thread_local const Loop* running = nullptr;

}  // namespace

// The work guard keeps run() from returning while no handler is pending; without it the threads
// could finish at once.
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
  static Loop* shared = new Loop(4);
  return *shared;
}

bool Lifetime::State::Enter() {
  std::lock_guard lock(mu);
  if (ended) return false;
  ++running;
  return true;
}

void Lifetime::State::Leave() {
  {
    std::lock_guard lock(mu);
    --running;
  }
  cv.notify_all();
}

void Lifetime::State::End() {
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> fns;
  {
    std::unique_lock lock(mu);
    ended = true;
    // The wait releases mu so that Leave can lower the count; with ended already set, it cannot
    // rise again.
    cv.wait(lock, [&] { return running == 0; });
    fns.swap(on_end);
  }
  for (auto& [owner, fn] : fns) {
    if (!owner.expired()) fn();
  }
}

void Lifetime::OnEnd(std::weak_ptr<void> owner, std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      auto& list = state_->on_end;
      list.emplace_back(std::move(owner), std::move(fn));
      // A long life adds many; those whose owner went are dropped now and then.
      if (list.size() >= state_->prune_at) {
        std::erase_if(list, [](const auto& e) { return e.first.expired(); });
        // Doubling spreads the cost of the scans: 100 survivors put the next one at 200 entries.
        state_->prune_at = std::max<size_t>(64, list.size() * 2);
      }
      return;
    }
  }
  if (!owner.expired()) fn();
}

}  // namespace quillmere::base
