#pragma once
// The link port's carrier: frames over one TCP connection.

#include <memory>

#include "wire/framer.h"
#include "wire/socket.h"

namespace quillmere::wire {

// A write that does not finish within this fails, so a peer that stops
// reading cannot hold the link's writer for ever.
inline constexpr base::Duration kTcpWriteTimeout = std::chrono::seconds(10);

// Offers neither CloseWith nor Received.
class TcpFramer final : public Framer {
 public:
  explicit TcpFramer(std::unique_ptr<TcpConn> conn) : conn_(std::move(conn)), frames_(*conn_) {}

  base::Status Close() override { return conn_->Close(); }
  base::Result<Bytes> ReadFrame() override { return frames_.ReadFrame(); }
  void SetMaxFrame(int64_t n) override { frames_.SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override;

  TcpConn& conn() { return *conn_; }

 private:
  std::unique_ptr<TcpConn> conn_;
  StreamFramer frames_;
};

}  // namespace quillmere::wire
