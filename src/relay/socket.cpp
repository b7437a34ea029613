#include "relay/socket.h"

#include "base/json.h"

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
    : ws_(std::move(ws)), life_(std::move(life)), p2p_(p2p) {}

Socket::~Socket() {
  life_.Cancel();
  ws_->Drop();
}

base::Status Socket::Close() {
  if (closed_.exchange(true)) return base::Ok();
  // The closing handshake first: ending the lifetime first would cut the
  // connection under it. A pending read ends when the close completes.
  auto st = ws_->Close(1000, "");
  life_.Cancel();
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
    auto m = ws_->Read(life_, deadline);
    if (!m) return base::Fail(LinkError(m.error()));
    if (!m->text) return base::Bytes(m->data.begin(), m->data.end());
    if (auto p2p = ReadNote(m->data)) p2p_.store(*p2p);
  }
}

void Socket::SetMaxFrame(int64_t n) {
  ws_->SetReadLimit(static_cast<uint64_t>(n > 0 ? n : wire::kDefaultMaxFrame));
}

base::Status Socket::SetReadDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  return base::Ok();
}

base::Status Socket::WriteFrame(std::span<const uint8_t> body) {
  auto st = ws_->Write(life_, false, body, base::Clock::now() + kWriteLimit);
  if (!st) return base::Fail(LinkError(st.error()));
  return base::Ok();
}

}  // namespace quillmere::relay
