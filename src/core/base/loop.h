#pragma once
// The event loop that carries a process's sockets and timers: one Asio
// io_context run by a few threads. Services keep their order on strands of
// it; an idle connection or a waiting timer costs no thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/format.h"

namespace quillmere::base {

class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit Loop(int threads);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop and joins its threads; handlers not yet run are dropped.
  ~Loop();

  boost::asio::io_context& io() { return io_; }
  Strand NewStrand() { return boost::asio::make_strand(io_); }
  // Whether the calling thread is one of this loop's: such a thread must
  // never wait for the loop itself.
  bool OnLoop() const;

  // A loop of four threads for the sockets of callers that have none of their own.
  static Loop& Shared();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The life of an object whose work runs on a loop: handlers wrapped by Guard
// run only while it lives, and End waits for those running, so none touches
// the object after it has gone. Handlers still queued then find it ended.
class Lifetime {
 public:
  Lifetime() : state_(std::make_shared<State>()) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { End(); }

  template <class Fn>
  auto Guard(Fn fn) const {
    return [state = state_, fn = std::move(fn)](auto&&... args) mutable {
      if (!state->Enter()) return;
      fn(std::forward<decltype(args)>(args)...);
      state->Leave();
    };
  }
  // Must not be called from a guarded handler. Timers of After are
  // cancelled, so what their handlers hold goes soon after.
  void End() { state_->End(); }
  // fn is called by End, after the running handlers (at once when already
  // ended), unless what `owner` points to has gone by then.
  void OnEnd(std::weak_ptr<void> owner, std::function<void()> fn) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool ended = false;
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> on_end;
    size_t prune_at = 64;
    bool Enter();
    void Leave();
    void End();
  };
  std::shared_ptr<State> state_;
};

// Runs fn on ex once d has passed, while life lasts.
template <class Executor, class Fn>
void After(const Executor& ex, Duration d, const Lifetime& life, Fn fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, d);
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  life.OnEnd(timer, [ex, weak] {
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  timer->async_wait(life.Guard([timer, fn = std::move(fn)](const boost::system::error_code&) mutable { fn(); }));
}

}  // namespace quillmere::base
