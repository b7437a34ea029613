#pragma once
// One relay data WebSocket as a link's carrier: one binary message per
// frame; text messages are the relay's notes and never reach the link. It
// reads and writes without a task of its own, so an idle relayed link costs
// no thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/context.h"
#include "net/wire/framer.h"
#include "net/web/web.h"

namespace quillmere::relay {

// The relay's word on a direct path in a note {"relay":{"p2p": n}}: whether
// n is 1; none for any other text.
std::optional<bool> ReadNote(std::string_view text);

class Socket final : public wire::Framer, public wire::Async {
 public:
  // All reads and writes run under life, which Close ends; once life ends
  // the connection is dropped.
  Socket(std::unique_ptr<web::WebSocket> ws, base::Context life, bool p2p = false);
  ~Socket() override;

  // Ends the lifetime (and a read or write in progress), then closes with 1000.
  base::Status Close() override;
  // The next binary message; a passed deadline closes the socket.
  base::Result<base::Bytes> ReadFrame() override;
  void SetMaxFrame(int64_t n) override;
  base::Status SetReadDeadline(base::Clock::time_point t) override;
  // One binary message within 10 s; a write that takes longer closes the socket.
  base::Status WriteFrame(std::span<const uint8_t> body) override;

  wire::Async* AsAsync() override { return this; }
  // Handlers run on the WebSocket's strand.
  void ReadFrameAsync(base::Duration within, ReadDone done) override;
  void WriteFrameAsync(base::Bytes body, WriteDone done) override;
  size_t Queued() override { return st_->ws->Queued(); }

  bool P2P() const { return st_->p2p.load(); }

 private:
  // What the handlers use, kept by them past the socket's end.
  struct State {
    std::unique_ptr<web::WebSocket> ws;
    base::Context life;
    std::atomic<bool> p2p;
  };
  base::Result<base::Bytes> Read(base::Clock::time_point deadline);
  static void ReadAsync(std::shared_ptr<State> st, base::Duration within, ReadDone done);

  const std::shared_ptr<State> st_;
  std::mutex mu_;
  base::Clock::time_point deadline_{};
  std::atomic<bool> closed_{false};
  std::optional<std::stop_callback<std::function<void()>>> on_end_;
};

}  // namespace quillmere::relay
