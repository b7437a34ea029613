#include "wire/tcp_framer.h"

namespace quillmere::wire {

base::Status TcpFramer::WriteFrame(std::span<const uint8_t> body) {
  if (auto st = conn_->SetWriteDeadline(base::Clock::now() + kTcpWriteTimeout); !st) return st;
  return frames_.WriteFrame(body);
}

}  // namespace quillmere::wire
