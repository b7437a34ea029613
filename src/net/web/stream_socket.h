#pragma once
// A connection on a strand of a shared loop (an open socket costs no
// thread), with blocking steps for the handshakes, and a WebSocket over any
// stream on that strand: the web client's connections, and a server's
// accepted socket handed to a WebSocket route.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/format.h"
#include "core/base/loop.h"
#include "net/web/web.h"

namespace quillmere::web::internal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline base::Error NetError(std::string_view what, const error_code& ec) {
  return base::Error(base::Sprintf("%s: %s", what, ec.message()));
}

// One connection's strand. Everything that touches the connection's
// streams runs on it, so a read and a write may be pending together.
class Loop {
 public:
  explicit Loop(base::Loop& on) : strand_(on.NewStrand()) {}
  // On a strand a connection already runs on (a server's accepted socket).
  explicit Loop(base::Loop::Strand strand) : strand_(std::move(strand)) {}
  const base::Loop::Strand& ex() const { return strand_; }

  // Runs fn on the strand and waits for it; never from the loop's threads.
  template <class Fn>
  void Sync(Fn fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::post(strand_, [&] {
      fn();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  enum class Ended { kDone, kContext, kDeadline };
  using Done = std::function<void(error_code)>;

  // Starts an operation on the strand and waits for it to call done. When the
  // context ends or the deadline passes first, abort runs on the strand (it
  // must make the operation finish) and the wait goes on until it has.
  Ended Run(const base::Context& ctx, base::Clock::time_point deadline, const std::function<void(Done)>& start,
            const std::function<void()>& abort, error_code& ec) {
    struct State {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      error_code ec;
    };
    auto st = std::make_shared<State>();
    asio::post(strand_, [st, &start] {
      start([st](error_code e) {
        std::lock_guard lock(st->mu);
        if (st->done) return;
        st->done = true;
        st->ec = e;
        st->cv.notify_all();
      });
    });
    std::unique_lock lock(st->mu);
    const base::Duration timeout =
        deadline == kNoDeadline ? base::Duration::max() : std::max(base::Duration(0), deadline - base::Clock::now());
    Ended ended = Ended::kDone;
    if (!ctx.WaitFor(st->cv, lock, timeout, [&] { return st->done; })) {
      ended = ctx.Done() ? Ended::kContext : Ended::kDeadline;
      lock.unlock();
      asio::post(strand_, abort);
      lock.lock();
      st->cv.wait(lock, [&] { return st->done; });
    }
    ec = st->ec;
    return ended;
  }

 private:
  base::Loop::Strand strand_;
};

// Waits for one asynchronous result, ending the socket when the context ends first.
template <class T>
class Waiter {
 public:
  std::function<void(T)> Setter() {
    return [st = st_](T v) {
      std::lock_guard lock(st->mu);
      st->value.emplace(std::move(v));
      st->cv.notify_all();
    };
  }
  // The result; std::nullopt when the context ended first (after kill has
  // made the operation finish).
  std::optional<T> Wait(const base::Context& ctx, const std::function<void()>& kill) {
    std::unique_lock lock(st_->mu);
    if (ctx.Wait(st_->cv, lock, [&] { return st_->value.has_value(); })) return std::move(st_->value);
    lock.unlock();
    kill();
    lock.lock();
    st_->cv.wait(lock, [&] { return st_->value.has_value(); });
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Time left until a deadline as a limit of the asynchronous calls: none
// without one, and one that has passed still fails at once.
inline base::Duration Within(base::Clock::time_point deadline) {
  if (deadline == kNoDeadline) return base::Duration::zero();
  return std::max(base::Duration(1), deadline - base::Clock::now());
}

template <class Next>
class Socket final : public WebSocket {
 public:
  template <class... Args>
  Socket(std::unique_ptr<Loop> loop, Args&&... args)
      : loop_(std::move(loop)), core_(std::make_shared<Core>(loop_->ex(), std::forward<Args>(args)...)) {}
  ~Socket() override { Drop(); }

  websocket::stream<Next>& ws() { return core_->ws; }
  Loop& loop() { return *loop_; }

  void ReadAsync(base::Duration within, ReadDone done) override {
    asio::post(loop_->ex(), [core = core_, within, done = std::move(done)]() mutable {
      core->Read(within, std::move(done));
    });
  }

  void WriteAsync(bool text, std::string data, base::Duration within, WriteDone done) override {
    core_->queued += data.size();
    Out o;
    o.text = text;
    o.data = std::move(data);
    o.within = within;
    o.done = std::move(done);
    asio::post(loop_->ex(), [core = core_, o = std::move(o)]() mutable { core->Queue(std::move(o)); });
  }

  size_t Queued() override { return core_->queued.load(); }

  base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline) override {
    Waiter<base::Result<Message>> w;
    ReadAsync(Within(deadline), w.Setter());
    auto got = w.Wait(ctx, [this] { Kill(); });
    if (!got) return base::Fail(ctx.Err().error());
    return std::move(*got);
  }

  base::Status Write(const base::Context& ctx, bool text, std::span<const uint8_t> data,
                     base::Clock::time_point deadline) override {
    Waiter<base::Status> w;
    WriteAsync(text, std::string(data.begin(), data.end()), Within(deadline), w.Setter());
    auto got = w.Wait(ctx, [this] { Kill(); });
    if (!got) return base::Fail(ctx.Err().error());
    return std::move(*got);
  }

  void SetReadLimit(uint64_t n) override { core_->limit.store(n); }

  base::Status Close(uint16_t code, std::string_view reason, base::Duration limit) override {
    if (dropped_.load()) return base::Fail(NetError("websocket close", asio::error::not_connected));
    Waiter<base::Status> w;
    CloseAsync(code, reason, limit, w.Setter());
    return std::move(*w.Wait(base::Context::Background(), [] {}));
  }

  void CloseAsync(uint16_t code, std::string_view reason, base::Duration limit, WriteDone done) override {
    Out o;
    o.close = true;
    o.why = websocket::close_reason(static_cast<websocket::close_code>(code),
                                    beast::string_view(reason.data(), reason.size()));
    o.within = std::max(base::Duration(1), limit);
    if (dropped_.exchange(true)) {
      if (done) done(base::Fail(NetError("websocket close", asio::error::not_connected)));
      return;
    }
    o.done = [core = core_, done = std::move(done)](base::Status st) {
      core->Kill();
      if (done) done(st);
    };
    asio::post(loop_->ex(), [core = core_, o = std::move(o)]() mutable { core->Queue(std::move(o)); });
  }

  void Drop() override {
    if (dropped_.exchange(true)) return;
    Kill();
  }

 private:
  struct Out {
    bool text = false;
    bool close = false;
    std::string data;
    websocket::close_reason why;
    base::Duration within{0};
    WriteDone done;
  };

  // The stream and what its operations need, kept alive by their handlers,
  // so the socket's owner never waits for them.
  struct Core : std::enable_shared_from_this<Core> {
    template <class... Args>
    explicit Core(const base::Loop::Strand& ex, Args&&... args)
        : ws(std::forward<Args>(args)...), read_timer(ex), write_timer(ex) {}

    void Read(base::Duration within, ReadDone done) {
      if (killed) return done(base::Fail(NetError("websocket read", asio::error::not_connected)));
      ws.read_message_max(limit.load());
      const uint64_t seq = ++read_seq;
      if (within > base::Duration::zero()) {
        read_timer.expires_after(within);
        read_timer.async_wait([self = this->shared_from_this(), seq](const error_code& ec) {
          if (ec || seq != self->read_seq) return;
          self->read_timed_out = true;
          self->Kill();
        });
      }
      ws.async_read(in, [self = this->shared_from_this(), done = std::move(done)](const error_code& ec, size_t) {
        ++self->read_seq;
        self->read_timer.cancel();
        if (std::exchange(self->read_timed_out, false)) return done(base::Fail(base::ErrTimeout()));
        if (ec == websocket::error::closed) {
          const auto& r = self->ws.reason();
          const std::string reason(r.reason.c_str());
          return done(base::Fail(base::Error(base::Sprintf("websocket closed by the peer (%d %s)", r.code, reason))
                                     .WithDetail(std::make_shared<CloseDetail>(r.code, reason))));
        }
        if (ec) return done(base::Fail(NetError("websocket read", ec)));
        Message m;
        m.text = self->ws.got_text();
        m.data = beast::buffers_to_string(self->in.data());
        self->in.consume(self->in.size());
        done(std::move(m));
      });
    }

    void Queue(Out o) {
      if (killed) {
        queued -= o.data.size();
        if (o.done) o.done(base::Fail(NetError(o.close ? "websocket close" : "websocket write", asio::error::not_connected)));
        return;
      }
      out.push_back(std::move(o));
      if (out.size() == 1) WriteNext();
    }

    void WriteNext() {
      if (out.empty()) return;
      Out& o = out.front();
      const uint64_t seq = ++write_seq;
      if (o.within > base::Duration::zero()) {
        write_timer.expires_after(o.within);
        write_timer.async_wait([self = this->shared_from_this(), seq](const error_code& ec) {
          if (ec || seq != self->write_seq) return;
          self->write_timed_out = true;
          self->Kill();
        });
      }
      auto finished = [self = this->shared_from_this()](const error_code& ec, auto&&...) { self->Wrote(ec); };
      if (o.close) {
        ws.async_close(o.why, finished);
      } else {
        ws.text(o.text);
        ws.async_write(asio::buffer(o.data), finished);
      }
    }

    void Wrote(const error_code& ec) {
      ++write_seq;
      write_timer.cancel();
      Out o = std::move(out.front());
      out.pop_front();
      queued -= o.data.size();
      base::Status st = base::Ok();
      if (std::exchange(write_timed_out, false)) {
        st = base::Fail(base::ErrTimeout());
      } else if (ec) {
        st = base::Fail(NetError(o.close ? "websocket close" : "websocket write", ec));
      }
      if (o.done) o.done(st);
      if (!ec) return WriteNext();
      // A stream that failed a write is of no more use.
      Kill();
      for (auto& rest : std::exchange(out, {})) {
        queued -= rest.data.size();
        if (rest.done) rest.done(base::Fail(NetError("websocket write", ec)));
      }
    }

    void Kill() {
      killed = true;
      error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    }

    websocket::stream<Next> ws;
    beast::flat_buffer in;
    asio::steady_timer read_timer, write_timer;
    std::deque<Out> out;
    bool killed = false;
    bool read_timed_out = false, write_timed_out = false;
    uint64_t read_seq = 0, write_seq = 0;
    std::atomic<uint64_t> limit{16u << 20};
    std::atomic<size_t> queued{0};
  };

  void Kill() {
    asio::post(loop_->ex(), [core = core_] { core->Kill(); });
  }

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<Core> core_;
  std::atomic<bool> dropped_{false};
};

}  // namespace quillmere::web::internal

namespace quillmere::web {

// One connection's strand, and a WebSocket over a stream that runs on it.
using ConnectionLoop = internal::Loop;
template <class Next>
using StreamSocket = internal::Socket<Next>;

}  // namespace quillmere::web
