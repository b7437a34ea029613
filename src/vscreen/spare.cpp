#include "vscreen/encoder.h"

#include "base/log.h"

namespace quillmere::vscreen {

bool OpensAlike(const EncoderSettings& a, const EncoderSettings& b) {
  return a.w == b.w && a.h == b.h && a.fps == b.fps && a.key_every == b.key_every && a.threads == b.threads &&
         a.hevc == b.hevc && a.tuning == b.tuning && (a.kbps == b.kbps || (!a.hevc && a.kbps > 0 && b.kbps > 0));
}

SpareEncoder::~SpareEncoder() {
  std::lock_guard op(ops_);
  std::unique_lock lock(mu_);
  auto spare = EndLocked(lock);
  lock.unlock();
}

void SpareEncoder::Prepare(const EncoderSettings& settings) {
  std::lock_guard op(ops_);
  std::unique_lock lock(mu_);
  if (settings_ && OpensAlike(*settings_, settings)) return;
  auto old = EndLocked(lock);
  settings_ = settings;
  stop_ = base::Context::Background().Child();
  task_ = std::thread(&SpareEncoder::Keep, this, settings, stop_);
}

void SpareEncoder::Keep(EncoderSettings settings, base::Context stop) {
  auto opened = OpenEncoder(settings);
  {
    std::lock_guard lock(mu_);
    spare_ = std::move(opened);
  }
  if (stop.SleepFor(keep_)) {
    // Nobody took it in time; it is freed outside the lock.
    std::optional<base::Result<std::unique_ptr<PictureEncoder>>> unused;
    std::lock_guard lock(mu_);
    if (stop.Done()) return;  // taken or replaced meanwhile
    unused = std::move(spare_);
    spare_.reset();
    settings_.reset();
  }
}

std::optional<base::Result<std::unique_ptr<PictureEncoder>>> SpareEncoder::EndLocked(std::unique_lock<std::mutex>& lock) {
  if (!task_.joinable()) return std::nullopt;
  // The task finishes opening, hands the spare over under the lock and ends.
  stop_.Cancel();
  lock.unlock();
  task_.join();
  lock.lock();
  auto spare = std::move(spare_);
  spare_.reset();
  settings_.reset();
  return spare;
}

base::Result<std::unique_ptr<PictureEncoder>> SpareEncoder::Open(const EncoderSettings& settings) {
  std::lock_guard op(ops_);
  std::unique_lock lock(mu_);
  const bool alike = settings_ && OpensAlike(*settings_, settings);
  auto spare = EndLocked(lock);
  lock.unlock();
  if (alike && spare && *spare) {
    base::Log("vscreen: the stream starts on the encoder readied for it");
    (**spare)->SetBitrate(settings.kbps);
    return std::move(*spare);
  }
  spare.reset();  // freed before another is opened
  return OpenEncoder(settings);
}

bool SpareEncoder::Held() {
  std::lock_guard lock(mu_);
  return settings_.has_value();
}

}  // namespace quillmere::vscreen
