// The watcher's frame window: VIDEO_CONFIG and VIDEO_FRAME records, a bound
// on frames in flight sized from the round trip, and the acknowledgements.

#include <cmath>

#include "core/protocol/kinds.h"
#include "host/link.h"
#include "host/window.h"

namespace quillmere::host {

int FrameWindow(bool watched, double best_rtt_ms, int fps, bool relay_limited) {
  if (!watched) return kMinWindow;
  if (fps <= 0) fps = 60;
  if (relay_limited) fps = std::min(fps, 60);
  const double n = std::ceil(fps * best_rtt_ms / 1000 * 1.5);
  if (!(n < kMaxWindow)) return kMaxWindow;  // also a round trip too long to count
  return std::clamp(static_cast<int>(n) + 2, kMinWindow, kMaxWindow);
}

void RoundTrips::Sample(double ms) {
  rtt = rtt == 0 ? ms : rtt + (ms - rtt) * 0.125;
  if (best == 0 || best > ms) best = ms;
}

void Settler::Frame(base::Clock::time_point now) {
  if (now - stepped_ > kRearm) armed_ = true;
  due_ = now + kQuiet;
}

bool Settler::Fire(base::Clock::time_point now) {
  due_.reset();
  if (!armed_) return false;
  armed_ = false;
  stepped_ = now;
  return true;
}

base::Status Link::TakeSlot(bool watched, base::Duration stall) {
  for (;;) {
    // One timer for the whole wait: acknowledgements that free no place do not extend it.
    const auto until = base::Clock::now() + stall;
    std::unique_lock lock(mu_);
    for (;;) {
      if (slots_ < FrameWindow(watched, trips_.best, asks_.fps, RelayLimited())) {
        ++slots_;
        return base::Ok();
      }
      const auto left = until - base::Clock::now();
      if (left <= base::Clock::duration::zero()) break;
      freed_ = false;
      life_.WaitFor(slot_cv_, lock, std::chrono::duration_cast<base::Duration>(left), [&] { return freed_; });
      if (life_.Done()) return base::Fail("link ended");
    }
    // No place for so long: the phone lost track; start the window afresh.
    lock.unlock();
    ResetVideo();
  }
}

void Link::ResetVideo() {
  std::lock_guard lock(mu_);
  sent_params_.clear();
  slots_ = 0;
  freed_ = true;
  slot_cv_.notify_all();
}

void Link::FrameAck(uint32_t number) {
  {
    std::lock_guard lock(mu_);
    if (slots_ > 0) --slots_;
    freed_ = true;
    slot_cv_.notify_all();
  }
  Acked(number);
}

void Link::Acked(uint32_t number) {
  std::lock_guard lock(mu_);
  const SentAt& s = sent_at_[number % sent_at_.size()];
  if (!s.used || s.number != number) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - s.at).count();
  trips_.Sample(static_cast<double>(us) / 1000);
}

base::Status Link::SendFrame(int fallback_w, int fallback_h, const video::Frame& frame, base::Clock::time_point epoch,
                             bool watched, base::Duration stall) {
  if (base::Status s = TakeSlot(watched, stall); !s) return s;
  bool params_changed = false;
  uint32_t number;
  {
    std::lock_guard lock(mu_);
    if (!frame.params.empty() && frame.params != sent_params_) {
      sent_params_ = frame.params;
      params_changed = true;
    }
    number = next_frame_++;
    sent_at_[number % sent_at_.size()] = {number, base::Clock::now(), true};
  }
  if (params_changed) {
    const bool own = frame.w > 0 && frame.h > 0;
    base::Bytes config(9 + frame.params.size());
    config[0] = frame.hevc ? 2 : 1;
    base::PutU32(&config[1], static_cast<uint32_t>(own ? frame.w : std::max(fallback_w, 0)));
    base::PutU32(&config[5], static_cast<uint32_t>(own ? frame.h : std::max(fallback_h, 0)));
    std::copy(frame.params.begin(), frame.params.end(), config.begin() + 9);
    if (base::Status s = Send(protocol::kVideoConfig, config); !s) return s;
  }
  uint8_t head[13];
  base::PutU32(&head[0], number);
  head[4] = frame.key ? 1 : 0;
  const auto at = std::chrono::duration_cast<std::chrono::microseconds>(frame.at - epoch).count();
  base::PutU64(&head[5], static_cast<uint64_t>(at));
  // The picture is copied once, into the record that is sealed and sent.
  return Send(protocol::kVideoFrame, {std::span<const uint8_t>(head), std::span<const uint8_t>(frame.data)});
}

}  // namespace quillmere::host
