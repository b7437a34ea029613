#include "net/relay/socket.h"

#include "core/base/json.h"
#include "core/base/loop.h"

namespace quillmere::relay {
namespace {

constexpr auto kWriteLimit = std::chrono::seconds(10);

// The link sees the framers' own failures, whatever the socket layer says:
// a timeout as itself, a socket ended by its lifetime as a closed carrier.
base::Error LinkError(const base::Error& e) {
  if (e.Is(base::ErrTimeout())) return base::ErrTimeout();
  if (e.Is(base::ErrCanceled())) return base::Error::WithCause(base::ErrClosed().message(), base::ErrClosed());
  return e;
}

}  // namespace

std::optional<bool> ReadNote(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto r = j->find("relay");
  if (r == j->end() || !r->is_object()) return std::nullopt;
  auto p = r->find("p2p");
  if (p == r->end() || !p->is_number_integer()) return std::nullopt;
  return p->get<int64_t>() == 1;
}

Socket::Socket(std::unique_ptr<web::WebSocket> ws, base::Context life, bool p2p)
    : st_(std::make_shared<State>(std::move(ws), std::move(life), p2p)) {
  // Reads and writes without a waiting task don't watch the lifetime.
  on_end_.emplace(st_->life.token(), std::function<void()>([ws = st_->ws.get()] { ws->Drop(); }));
}

Socket::~Socket() {
  on_end_.reset();
  st_->life.Cancel();
  st_->ws->Drop();
}

base::Status Socket::Close() {
  if (closed_.exchange(true)) return base::Ok();
  // The closing handshake first: ending the lifetime first would cut the
  // connection under it. A pending read ends when the close completes. On a
  // loop's thread (a link ending in a handler of its own) nothing waits for
  // the handshake: the loop must go on to carry it.
  if (base::Loop::Shared().OnLoop()) {
    st_->ws->CloseAsync(1000, "", std::chrono::seconds(5), [st = st_](const base::Status&) { st->life.Cancel(); });
    return base::Ok();
  }
  auto st = st_->ws->Close(1000, "");
  st_->life.Cancel();
  return st;
}

base::Result<base::Bytes> Socket::ReadFrame() {
  base::Clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    deadline = deadline_;
  }
  return Read(deadline);
}

base::Result<base::Bytes> Socket::Read(base::Clock::time_point deadline) {
  while (true) {
    auto m = st_->ws->Read(st_->life, deadline);
    if (!m) return base::Fail(LinkError(m.error()));
    if (!m->text) return base::Bytes(m->data.begin(), m->data.end());
    if (auto p2p = ReadNote(m->data)) st_->p2p.store(*p2p);
  }
}

void Socket::ReadFrameAsync(base::Duration within, ReadDone done) {
  if (st_->life.Done()) return done(base::Fail(LinkError(st_->life.Err().error())));
  ReadAsync(st_, within, std::move(done));
}

void Socket::ReadAsync(std::shared_ptr<State> st, base::Duration within, ReadDone done) {
  web::WebSocket& ws = *st->ws;
  ws.ReadAsync(within, [st = std::move(st), within, done = std::move(done)](base::Result<web::Message> m) mutable {
    if (!m) {
      // A socket dropped as its lifetime ended reads as the lifetime's end.
      if (st->life.Done()) return done(base::Fail(LinkError(st->life.Err().error())));
      return done(base::Fail(LinkError(m.error())));
    }
    if (!m->text) return done(base::Bytes(m->data.begin(), m->data.end()));
    if (auto p2p = ReadNote(m->data)) st->p2p.store(*p2p);
    ReadAsync(std::move(st), within, std::move(done));
  });
}

void Socket::WriteFrameAsync(base::Bytes body, WriteDone done) {
  st_->ws->WriteAsync(false, std::string(body.begin(), body.end()), kWriteLimit,
                      [st = st_, done = std::move(done)](base::Status written) {
                        if (!written && st->life.Done()) return done(base::Fail(LinkError(st->life.Err().error())));
                        done(written ? written : base::Fail(LinkError(written.error())));
                      });
}

void Socket::SetMaxFrame(int64_t n) {
  st_->ws->SetReadLimit(static_cast<uint64_t>(n > 0 ? n : wire::kDefaultMaxFrame));
}

base::Status Socket::SetReadDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  return base::Ok();
}

base::Status Socket::WriteFrame(std::span<const uint8_t> body) {
  auto st = st_->ws->Write(st_->life, false, body, base::Clock::now() + kWriteLimit);
  if (!st) return base::Fail(LinkError(st.error()));
  return base::Ok();
}

}  // namespace quillmere::relay
