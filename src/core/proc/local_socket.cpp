#include "core/proc/local_socket.h"

#include <atomic>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/proc/internal/local.h"

namespace quillmere::proc::local {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

base::Error NetError(const char* op, const error_code& ec) {
  return base::Error::FromSystem(std::error_code(ec.value(), std::system_category()), op);
}

// A read or write that finds its bytes at once is completed on the thread
// that started it, right after the handler it was started from: marked as
// the continuation it is, so the loop does not hand it to another of its
// threads, which on a busy computer may wait milliseconds for a processor.
template <class Fn>
struct Continuing {
  Fn fn;
  template <class... Args>
  void operator()(Args&&... args) {
    fn(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuing*) { return true; }
};
template <class Fn>
Continuing<Fn> Continue(Fn fn) {
  return {std::move(fn)};
}

std::atomic<int64_t> answer_wait_ms{5000};

}  // namespace

std::chrono::milliseconds AnswerWait() { return std::chrono::milliseconds(answer_wait_ms.load()); }
void SetAnswerWait(std::chrono::milliseconds wait) { answer_wait_ms = wait.count(); }

const base::Error& ErrNoListener() {
  static const base::Error& e =
      *new base::Error(base::Error::Sentinel("Quillmere isn't running here: start it first (quillmere-host run)"));
  return e;
}
const base::Error& ErrNoAnswer() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("no answer in time"));
  return e;
}

base::Result<Answer> Ask(const std::string& path, std::string_view question, size_t most,
                         std::chrono::milliseconds within) {
  const auto silent = [within] {
    return base::Fail(base::Error::WithCause(
        base::Sprintf("the Quillmere running here didn't answer within %s: it may hang (restarting it helps)",
                      base::FormatDuration(within)),
        ErrNoAnswer()));
  };
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto conn = Dial(path, within);
  if (!conn) return base::Fail(ErrNoListener());
  std::string line(question);
  line += '\n';
  if (!conn->Write(line, deadline)) return silent();
  std::string got;
  char buf[16 * 1024];
  size_t lf;
  while ((lf = got.find('\n')) == std::string::npos) {
    if (got.size() > most) return silent();
    auto n = conn->Read(buf, sizeof buf, deadline);
    if (!n || *n == 0) return silent();
    got.append(buf, *n);
  }
  if (lf > most) return silent();
  return Answer{std::move(*conn), got.substr(0, lf), got.substr(lf + 1)};
}

Stream::Stream(Protocol::socket socket, base::Loop::Strand strand)
    : strand_(std::move(strand)), socket_(std::move(socket)), read_timer_(strand_), write_timer_(strand_) {}

void Stream::ReadLine(size_t most, base::Duration within, LineDone done) {
  asio::dispatch(strand_, [self = shared_from_this(), most, within, done = std::move(done)]() mutable {
    const auto until = within > base::Duration::zero() ? base::Clock::now() + within : base::Clock::time_point::max();
    if (until != base::Clock::time_point::max()) {
      self->read_timer_.expires_at(until);
      self->read_timer_.async_wait([self, seq = self->read_seq_](const error_code& ec) {
        if (!ec && seq == self->read_seq_) self->CloseNow();
      });
    }
    self->ReadMore(most, until, std::move(done));
  });
}

void Stream::ReadMore(size_t most, base::Clock::time_point until, LineDone done) {
  if (size_t lf = in_.find('\n'); lf != std::string::npos) {
    ++read_seq_;
    read_timer_.cancel();
    std::string line = in_.substr(0, lf);
    in_.erase(0, lf + 1);
    return done(std::move(line), base::Ok());
  }
  auto fail = [&](base::Error why) {
    ++read_seq_;
    read_timer_.cancel();
    done(std::exchange(in_, {}), base::Fail(std::move(why)));
  };
  if (read_total_ >= most) return fail(base::Error("no line's end within the size limit"));
  if (closed_) return fail(base::Clock::now() >= until ? base::ErrTimeout() : base::ErrClosed());
  const size_t at = in_.size();
  in_.resize(at + std::min<size_t>(16384, most - read_total_));
  socket_.async_read_some(asio::buffer(in_.data() + at, in_.size() - at),
                          Continue([self = shared_from_this(), at, most, until, done = std::move(done)](
                                       const error_code& ec, size_t n) mutable {
                            self->in_.resize(at + n);
                            self->read_total_ += n;
                            if (ec && n == 0) {
                              if (self->closed_ || base::Clock::now() >= until) {
                                self->closed_ = true;
                                return self->ReadMore(most, until, std::move(done));
                              }
                              ++self->read_seq_;
                              self->read_timer_.cancel();
                              base::Error why = ec == asio::error::eof ? base::ErrClosed() : NetError("read", ec);
                              return done(std::exchange(self->in_, {}), base::Fail(std::move(why)));
                            }
                            self->ReadMore(most, until, std::move(done));
                          }));
}

void Stream::Drain(size_t most, std::function<void()> done) {
  asio::dispatch(strand_, [self = shared_from_this(), most, done = std::move(done)]() mutable {
    self->in_.clear();
    self->DrainMore(most, std::move(done));
  });
}

void Stream::DrainMore(size_t most, std::function<void()> done) {
  if (closed_ || read_total_ >= most) return done();
  in_.resize(std::min<size_t>(4096, most - read_total_));
  socket_.async_read_some(asio::buffer(in_), [self = shared_from_this(), most, done = std::move(done)](
                                                 const error_code& ec, size_t n) mutable {
    self->read_total_ += n;
    if (ec) return done();
    self->DrainMore(most, std::move(done));
  });
}

void Stream::Write(std::string data, base::Duration within, std::function<void(base::Status)> done) {
  asio::dispatch(strand_, [self = shared_from_this(), data = std::move(data), within, done = std::move(done)]() mutable {
    if (self->closed_) {
      if (done) done(base::Fail(base::ErrClosed()));
      return;
    }
    self->out_.push_back({std::move(data), within, std::move(done)});
    if (self->out_.size() == 1) self->WriteNext();
  });
}

void Stream::WriteNext() {
  if (out_.empty()) return;
  Out& next = out_.front();
  if (next.within > base::Duration::zero()) {
    write_timer_.expires_after(next.within);
    // A timer that fired just as its write finished is late for it.
    write_timer_.async_wait([self = shared_from_this(), seq = write_seq_](const error_code& ec) {
      if (ec || seq != self->write_seq_) return;
      self->write_timed_out_ = true;
      self->CloseNow();
    });
  }
  asio::async_write(socket_, asio::buffer(next.data), Continue([self = shared_from_this()](const error_code& ec, size_t) {
    ++self->write_seq_;
    const bool timed_out = std::exchange(self->write_timed_out_, false);
    self->write_timer_.cancel();
    Out done = std::move(self->out_.front());
    self->out_.pop_front();
    base::Status st = base::Ok();
    if (ec) st = base::Fail(timed_out ? base::ErrTimeout() : self->closed_ ? base::ErrClosed() : NetError("write", ec));
    if (done.done) done.done(st);
    if (!ec) return self->WriteNext();
    // One failed write ends the stream and every write behind it.
    self->CloseNow();
    for (auto& o : std::exchange(self->out_, {})) {
      if (o.done) o.done(base::Fail(base::ErrClosed()));
    }
  }));
}

void Stream::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseNow(); });
}

void Stream::CloseNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(Protocol::socket::shutdown_both, ignored);
  socket_.close(ignored);
  read_timer_.cancel();
}

struct Server::State : std::enable_shared_from_this<State> {
  State(base::Loop& l, std::string p, Accepted a, std::function<void()> r, Failed f)
      : loop(l),
        strand(l.NewStrand()),
        acceptor(strand),
        path(std::move(p)),
        accepted(std::move(a)),
        refused(std::move(r)),
        failed(std::move(f)) {}

  void Next() {
    acceptor.async_accept(loop.NewStrand(), life.Guard([self = shared_from_this()](const error_code& ec,
                                                                                     Protocol::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec) {
        // What reaches here is no single peer's (asio retries an interrupted
        // or aborted accept itself): out of descriptors or memory, it would
        // fail again at once, for ever, with the connection still waiting.
        const base::Error why = NetError("accept", ec);
        if (self->failed) {
          self->failed(why);
        } else {
          base::Logf("%s: %v; taking no more connections", self->path, why);
        }
        error_code ignored;
        self->acceptor.close(ignored);
        return;
      }
      self->Take(std::move(socket));
      self->Next();
    }));
  }

  void Take(Protocol::socket socket) {
    const auto handle = static_cast<intptr_t>(socket.native_handle());
    internal::NotInherited(handle);
    if (!internal::PeerIsUs(handle)) {
      // Heard of before the stranger sees its connection end, so whatever
      // refused records is there by the time the stranger can tell.
      if (refused) refused();
      error_code ignored;
      socket.close(ignored);
      return;
    }
    auto strand = socket.get_executor().target<base::Loop::Strand>();
    accepted(std::make_shared<Stream>(std::move(socket), strand ? *strand : loop.NewStrand()));
  }

  base::Loop& loop;
  base::Loop::Strand strand;
  Acceptor acceptor;
  std::string path;
  Accepted accepted;
  std::function<void()> refused;
  Failed failed;
  base::Lifetime life;
};

base::Result<std::unique_ptr<Server>> Server::Listen(base::Loop& loop, const std::string& path, Accepted accepted,
                                                     std::function<void()> refused, Failed failed) {
  auto state = std::make_shared<State>(loop, path, std::move(accepted), std::move(refused), std::move(failed));
  if (base::Status s = internal::BindAndListen(state->acceptor, path); !s) return base::Fail(s.error());
  asio::post(state->strand, [state] { state->Next(); });
  return std::unique_ptr<Server>(new Server(state));
}

Server::~Server() { Close(); }

void Server::Close() {
  // Handlers already running finish first; queued ones find the life ended.
  state_->life.End();
  asio::post(state_->strand, [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace quillmere::proc::local
