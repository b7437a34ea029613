/*
 * Turns Asio's asynchronous operations into blocking calls: a caller posts a closure to the
 * connection's own io_context thread and sleeps until the operation's handler reports back.
 * Loop::Run is the centre of this, and Socket builds Read, Write and Close on it, each passing
 * Kill as the abort that forces a pending operation to finish. Reads and writes hold separate
 * mutexes, so one of each may be in flight, while Close takes its turn with the writes. None of
 * the blocking calls may be made from the loop thread, which would then wait for itself.
 */
#pragma once
// The web client's insides, shared with the test server: a loop thread per
// connection and a WebSocket over any stream that runs on it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "web/web.h"

namespace quillmere::web::internal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline base::Error NotSent(base::Error e) { return e.WithDetail(std::make_shared<NotSentDetail>()); }

inline base::Error NetError(std::string_view what, const error_code& ec) {
  return base::Error(base::Sprintf("%s: %s", what, ec.message()));
}

// One connection's loop thread. Everything that touches the connection's
// streams runs on it, so a read and a write may be pending together.
class Loop {
 public:
  // The guard exists before the thread starts, so run() does not return just because no work has
  // been posted yet.
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    // stop() makes run() return even with handlers still queued, and the join must finish before
    // io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs fn on the loop and waits for it.
  template <class Fn>
  void Sync(Fn fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::post(io_, [&] {
      fn();
      std::lock_guard lock(mu);
      done = true;
      // Notifying under the lock keeps the waiter from returning, and destroying cv and mu, before
      // notify_one is through with them.
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  enum class Ended { kDone, kContext, kDeadline };
  using Done = std::function<void(error_code)>;

  // Starts an operation on the loop and waits for it to call done. When the
  // context ends or the deadline passes first, abort runs on the loop (it
  // must make the operation finish) and the wait goes on until it has.
  Ended Run(const base::Context& ctx, base::Clock::time_point deadline, const std::function<void(Done)>& start,
            const std::function<void()>& abort, error_code& ec) {
    struct State {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      error_code ec;
    };
    // The state is shared because a copy of the done callback may outlive this call. start can be
    // captured by reference: only start is given that callback, so the wait below cannot end
    // before it has run.
    auto st = std::make_shared<State>();
    asio::post(io_, [st, &start] {
      start([st](error_code e) {
        std::lock_guard lock(st->mu);
        // Only the first report counts; a second call of done changes nothing.
        if (st->done) return;
        st->done = true;
        st->ec = e;
        st->cv.notify_all();
      });
    });
    std::unique_lock lock(st->mu);
    // A deadline already past gives a wait of zero, not a negative one: three seconds late becomes
    // 0.
    const base::Duration timeout =
        deadline == kNoDeadline ? base::Duration::max() : std::max(base::Duration(0), deadline - base::Clock::now());
    Ended ended = Ended::kDone;
    if (!ctx.WaitFor(st->cv, lock, timeout, [&] { return st->done; })) {
      // When the context has ended and the deadline has passed as well, the context is what gets
      // reported.
      ended = ctx.Done() ? Ended::kContext : Ended::kDeadline;
      lock.unlock();
      asio::post(io_, abort);
      lock.lock();
      // This wait has no timeout. The operation still uses buffers in the caller's frame, so
      // returning before it finishes would leave it writing to dead memory.
      st->cv.wait(lock, [&] { return st->done; });
    }
    ec = st->ec;
    return ended;
  }

 private:
  // Declaration order matters: the guard needs io_, and the thread runs it as soon as it is
  // constructed.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline base::Clock::time_point Earliest(const base::Context& ctx, base::Duration limit) {
  auto t = base::Clock::now() + limit;
  // With a limit of 10 s and a context that ends in 4 s, the result is 4 s from now.
  if (auto d = ctx.deadline()) t = std::min(t, *d);
  return t;
}

// The failure of an operation that did not finish by itself.
inline base::Error Ended(Loop::Ended ended, const base::Context& ctx, std::string_view what, const error_code& ec) {
  switch (ended) {
    case Loop::Ended::kContext:
      return ctx.Err().error();
    case Loop::Ended::kDeadline:
      return base::Error::Wrap(what, base::ErrTimeout());
    case Loop::Ended::kDone:
      break;
  }
  return NetError(what, ec);
}


template <class Next>
class Socket final : public WebSocket {
 public:
  template <class... Args>
  Socket(std::unique_ptr<Loop> loop, Args&&... args) : loop_(std::move(loop)), ws_(std::forward<Args>(args)...) {}
  // Closes the stream on the loop thread while both still exist; the members are destroyed after
  // that.
  ~Socket() override {
    Drop();
  }

  websocket::stream<Next>& ws() { return ws_; }
  Loop& loop() { return *loop_; }

  base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline) override {
    // Beast allows one pending read per stream, so a second reader waits here.
    std::lock_guard read_lock(read_mu_);
    beast::flat_buffer buf;
    error_code ec;
    auto ended = loop_->Run(
        ctx, deadline,
        [&](Loop::Done done) {
          // The limit is loaded at the start of each read, so SetReadLimit takes effect from the
          // next Read and leaves a pending one alone.
          ws_.read_message_max(limit_.load());
          ws_.async_read(buf, [done](error_code e, size_t) { done(e); });
        },
        [this] { Kill(); }, ec);
    // The reason for ending is checked before ec, which after an abort would only show the effect
    // of Kill. A read that times out has also closed the connection.
    if (ended == Loop::Ended::kContext) return base::Fail(ctx.Err().error());
    if (ended == Loop::Ended::kDeadline) return base::Fail(base::ErrTimeout());
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      return base::Fail(base::Error(base::Sprintf("websocket closed by the peer (%d %s)", r.code, std::string(r.reason.c_str())))
                            .WithDetail(std::make_shared<CloseDetail>(r.code, std::string(r.reason.c_str()))));
    }
    if (ec) return base::Fail(NetError("websocket read", ec));
    Message m;
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  base::Status Write(const base::Context& ctx, bool text, std::span<const uint8_t> data,
                     base::Clock::time_point deadline) override {
    std::lock_guard write_lock(write_mu_);
    error_code ec;
    auto ended = loop_->Run(
        ctx, deadline,
        [&](Loop::Done done) {
          // The text flag is stream state, so it is set next to the write it belongs to, under
          // write_mu_. The data is not copied; it stays valid because Run does not return before
          // the write has finished.
          ws_.text(text);
          ws_.async_write(asio::buffer(data.data(), data.size()), [done](error_code e, size_t) { done(e); });
        },
        [this] { Kill(); }, ec);
    if (ended == Loop::Ended::kContext) return base::Fail(ctx.Err().error());
    if (ended == Loop::Ended::kDeadline) return base::Fail(base::ErrTimeout());
    if (ec) return base::Fail(NetError("websocket write", ec));
    return base::Ok();
  }

  void SetReadLimit(uint64_t n) override { limit_.store(n); }

  base::Status Close(uint16_t code, std::string_view reason, base::Duration limit) override {
    // Taking the write lock lets a Write in progress finish first. The limit is counted only from
    // after the lock is held.
    std::lock_guard write_lock(write_mu_);
    if (dropped_.load()) return base::Fail(NetError("websocket close", asio::error::not_connected));
    error_code ec;
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    auto ended = loop_->Run(
        base::Context::Background(), base::Clock::now() + limit,
        [&](Loop::Done done) { ws_.async_close(why, done); }, [this] { Kill(); }, ec);
    // The connection is closed however the handshake ended, so a second Close finds dropped_ set
    // and fails with not_connected.
    Drop();
    if (ended == Loop::Ended::kDeadline) return base::Fail(base::ErrTimeout());
    if (ec) return base::Fail(NetError("websocket close", ec));
    return base::Ok();
  }

  void Drop() override {
    // The first caller does the closing; later ones, the destructor among them, return at once.
    if (dropped_.exchange(true)) return;
    loop_->Sync([this] { Kill(); });
  }

 private:
  void Kill() {
    error_code ignored;
    // Closing the lowest layer makes pending operations complete with an error, which is what
    // Run's second wait relies on. This must run on the loop thread.
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // Declared before ws_ so that the stream is destroyed first, while the io_context it runs on
  // still exists.
  std::unique_ptr<Loop> loop_;
  websocket::stream<Next> ws_;
  std::mutex read_mu_, write_mu_;
  // 16 << 20 is 16,777,216 bytes, the largest message accepted until SetReadLimit is called.
  std::atomic<uint64_t> limit_{16u << 20};
  std::atomic<bool> dropped_{false};
};


}  // namespace quillmere::web::internal
