#include "host/workbridge/pipe.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "core/base/loop.h"

namespace quillmere::host::workbridge {

const base::Error& ErrImpossibleSize() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("a frame of an impossible size"));
  return e;
}

struct WorkPipe::Streams {
  std::unique_ptr<wire::Stream> r, w;
  std::mutex mu;
  bool closed = false;

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (w) (void)w->Close();
    if (r) (void)r->Close();
  }
};

WorkPipe::WorkPipe(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w, base::Duration stall)
    : streams_(std::make_shared<Streams>()), stall_(std::max<base::Duration>(stall, std::chrono::seconds(1))) {
  streams_->r = std::move(r);
  streams_->w = std::move(w);
}

WorkPipe::~WorkPipe() { Close(); }

base::Status WorkPipe::Write(uint8_t msg, uint32_t link, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  base::Bytes frame(9);
  frame.reserve(9 + n);
  base::PutU32(&frame[0], static_cast<uint32_t>(5 + n));
  frame[4] = msg;
  base::PutU32(&frame[5], link);
  for (auto p : parts) frame.insert(frame.end(), p.begin(), p.end());

  std::lock_guard lock(wmu_);
  if (!streams_->w) return base::Fail("the worker pipe has no stream this way");
  // A write the other side never drains closes the pipe, which ends the write.
  boost::asio::steady_timer timer(base::Loop::Shared().io(), stall_);
  timer.async_wait([streams = streams_](const boost::system::error_code& ec) {
    if (!ec) streams->Close();
  });
  base::Status st = streams_->w->Write({frame});
  timer.cancel();
  return st;
}

base::Result<Frame> WorkPipe::Read() {
  wire::Stream* r = streams_->r.get();
  if (r == nullptr) return base::Fail(wire::ErrEndOfStream());
  auto full = [r](std::span<uint8_t> out) -> base::Status {
    size_t at = 0;
    while (at < out.size()) {
      auto n = r->Read(out.subspan(at));
      if (!n) {
        if (at > 0 && n.error().Is(wire::ErrEndOfStream())) return base::Fail(wire::ErrUnexpectedEnd());
        return base::Fail(n.error());
      }
      at += *n;
    }
    return base::Ok();
  };
  uint8_t head[4];
  if (base::Status s = full(head); !s) return base::Fail(s.error());
  const uint32_t length = base::GetU32(head);
  if (static_cast<uint32_t>(length - 5) > kMostLength - 5) return base::Fail(ErrImpossibleSize());
  base::Bytes body(length);
  if (base::Status s = full(body); !s) {
    return base::Fail(s.error().Is(wire::ErrEndOfStream()) ? wire::ErrUnexpectedEnd() : s.error());
  }
  Frame f;
  f.msg = body[0];
  f.link = base::GetU32(&body[1]);
  f.payload.assign(body.begin() + 5, body.end());
  return f;
}

void WorkPipe::Close() { streams_->Close(); }

}  // namespace quillmere::host::workbridge
