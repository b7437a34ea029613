// The watcher's frame window: VIDEO_CONFIG and VIDEO_FRAME records, a bound
// on frames in flight sized from the round trip, and the acknowledgements.

#include <cmath>

#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

constexpr int kMaxWindow = 40;
constexpr int kMinWindow = 4;

}  // namespace

int Link::Window() {
  if (screen::As<screen::Watched>(h_.scr_) == nullptr) return kMinWindow;
  double best;
  {
    std::lock_guard lock(smu_);
    best = best_rtt_;
  }
  int fps = Asked().fps;
  if (fps <= 0) fps = 60;
  if (RelayLimited()) fps = std::min(fps, 60);
  const int n = static_cast<int>(std::ceil(fps * best / 1000 * 1.5));
  return std::clamp(n + 2, kMinWindow, kMaxWindow);
}

base::Status Link::TakeSlot() {
  for (;;) {
    const int window = Window();
    std::unique_lock lock(slot_mu_);
    if (slots_ < window) {
      ++slots_;
      return base::Ok();
    }
    freed_ = false;
    const bool got = life_.WaitFor(slot_cv_, lock, std::chrono::seconds(1), [&] { return freed_; });
    if (life_.Done()) return base::Fail("link ended");
    if (got) continue;
    // No place for a whole second: the phone lost track; start the window afresh.
    lock.unlock();
    ResetVideo();
  }
}

void Link::ResetVideo() {
  {
    std::lock_guard lock(wmu_);
    sent_params_.clear();
  }
  std::lock_guard lock(slot_mu_);
  slots_ = 0;
  freed_ = true;
  slot_cv_.notify_all();
}

void Link::FrameAck(uint32_t number) {
  {
    std::lock_guard lock(slot_mu_);
    if (slots_ > 0) --slots_;
    freed_ = true;
    slot_cv_.notify_all();
  }
  Acked(number);
}

void Link::Acked(uint32_t number) {
  std::lock_guard lock(smu_);
  const SentAt& s = sent_at_[number % sent_at_.size()];
  if (!s.used || s.number != number) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - s.at).count();
  const double sample = static_cast<double>(us) / 1000;
  rtt_ = rtt_ == 0 ? sample : rtt_ + (sample - rtt_) * 0.125;
  if (best_rtt_ == 0 || best_rtt_ > sample) best_rtt_ = sample;
}

base::Status Link::SendFrame(int fallback_w, int fallback_h, const video::Frame& frame) {
  if (base::Status s = TakeSlot(); !s) return s;
  bool params_changed = false;
  uint32_t number;
  {
    std::lock_guard lock(wmu_);
    if (!frame.Params.empty() && frame.Params != sent_params_) {
      sent_params_ = frame.Params;
      params_changed = true;
    }
    number = next_frame_++;
  }
  {
    std::lock_guard lock(smu_);
    sent_at_[number % sent_at_.size()] = {number, base::Clock::now(), true};
  }
  if (params_changed) {
    const bool own = frame.W > 0 && frame.H > 0;
    base::Bytes config(9 + frame.Params.size());
    config[0] = frame.HEVC ? 2 : 1;
    base::PutU32(&config[1], static_cast<uint32_t>(own ? frame.W : std::max(fallback_w, 0)));
    base::PutU32(&config[5], static_cast<uint32_t>(own ? frame.H : std::max(fallback_h, 0)));
    std::copy(frame.Params.begin(), frame.Params.end(), config.begin() + 9);
    if (base::Status s = Send(kVideoConfig, config); !s) return s;
  }
  base::Bytes record(13 + frame.Data.size());
  base::PutU32(&record[0], number);
  record[4] = frame.Key ? 1 : 0;
  const auto at = std::chrono::duration_cast<std::chrono::microseconds>(frame.At - h_.start_).count();
  base::PutU64(&record[5], static_cast<uint64_t>(at));
  std::copy(frame.Data.begin(), frame.Data.end(), record.begin() + 13);
  return Send(kVideoFrame, record);
}

}  // namespace quillmere::host
