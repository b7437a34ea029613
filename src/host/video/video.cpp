#include "host/video/video.h"

#include <algorithm>

namespace quillmere::host::video {

int EncoderThreads(int w, int h, bool hevc, int processors) {
  const int64_t pixels = int64_t(w) * h;
  int want;
  if (pixels <= 1280 * 720) {
    want = 4;
  } else if (pixels <= 1920 * 1080) {
    want = hevc ? 6 : 4;
  } else {
    want = hevc ? 8 : 6;
  }
  return std::clamp(want, 1, std::max(1, processors - 1));
}

Encoder::Encoder(Controls controls, size_t frames_room)
    : controls_(std::move(controls)),
      bell_(std::make_shared<Bell>()),
      frames_(frames_room, bell_),
      need_key_(1, bell_) {}

void Encoder::Stop() {
  std::call_once(stop_once_, [this] {
    stopped_.store(true);
    if (controls_.halt) {
      controls_.halt();
    } else if (controls_.child) {
      controls_.child->Kill();
    }
  });
}

bool Encoder::ForceKey() {
  if (!controls_.key) return false;
  controls_.key();
  return true;
}

bool Encoder::SetBitrate(int kbps) {
  if (!controls_.rate) return false;
  controls_.rate(kbps);
  return true;
}

Encoder::Next Encoder::Wait(const base::Context& ctx, base::Duration timeout) {
  Next next{Next::kTimeout, {}};
  {
    std::unique_lock lock(bell_->mu);
    ctx.WaitFor(bell_->cv, lock, timeout, [&] {
      return need_key_.ReadyLocked() || frames_.ReadyLocked() || frames_.DrainedLocked();
    });
    if (ctx.Done()) {
      next.kind = Next::kDone;
    } else if (need_key_.TakeLocked()) {
      next.kind = Next::kNeedKey;
    } else if (auto frame = frames_.TakeLocked()) {
      next.kind = Next::kFrame;
      next.frame = std::move(*frame);
    } else if (frames_.DrainedLocked()) {
      next.kind = Next::kClosed;
    }
  }
  // A taken item may free room a sender waits for.
  if (next.kind == Next::kFrame || next.kind == Next::kNeedKey) bell_->cv.notify_all();
  return next;
}

}  // namespace quillmere::host::video
