#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

// The largest frame after the handshake; a sealed record adds 17 bytes to its payload.
constexpr size_t kMaxFrame = 33'554'432;

}  // namespace

Link::Link(Host& host, std::unique_ptr<wire::Framer> framer, std::string remote, bool relayed)
    : h_(host), f_(std::move(framer)), remote_(std::move(remote)), life_(host.life_.Child()) {
  if (relayed) path_.store(static_cast<int>(Path::kRelay));
}

Link::~Link() = default;

base::Status Link::Send(uint8_t kind, std::span<const uint8_t> payload) {
  if (payload.size() + wire::kRecordOverhead > kMaxFrame) return base::Fail("a record over the protocol's 32 MiB");
  std::lock_guard lock(wmu_);
  if (!tx_) return base::Fail("the link is not established");
  const auto sealed = tx_->Seal(kind, payload);
  return f_->WriteFrame(sealed);
}

void Link::StatusWith(const std::optional<std::string>& message, const base::Json& extra) {
  const std::string payload = StatusPayload(message, extra, h_.Facts(this));
  (void)Send(kStatus, payload);
}

std::string Link::Who() {
  std::lock_guard lock(nmu_);
  if (name_.empty()) return remote_;
  return name_ + " (" + remote_ + ")";
}

std::string Link::Name() {
  std::lock_guard lock(nmu_);
  return name_;
}

std::string Link::PairingSource() const {
  if (path() == Path::kRelay) return "relay";
  // "host:port", "[v6]:port": the host part; the whole text when it has no port.
  const size_t colon = remote_.rfind(':');
  if (colon == std::string::npos) return remote_;
  std::string host = remote_.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return remote_;  // a bare IPv6 address without a port
  return host;
}

std::string Link::DeviceId() const { return device_ ? device_->id : std::string(); }

bool Link::RelayLimited() const {
  const Path p = path();
  return p == Path::kRelay || (p == Path::kDirect && !lifted_.load());
}

void Link::CloseFramer() { (void)f_->Close(); }

base::Result<base::Bytes> Link::ReadWithin(base::Duration silence) {
  auto* counts = f_->AsCountsReceived();
  uint64_t seen = counts ? counts->Received() : 0;
  for (;;) {
    (void)f_->SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(silence));
    auto frame = f_->ReadFrame();
    if (frame || !frame.error().Is(wire::ErrTimeout()) || counts == nullptr) return frame;
    // A long frame still arriving is not silence.
    const uint64_t now = counts->Received();
    if (now == seen) return frame;
    seen = now;
  }
}

}  // namespace quillmere::host
