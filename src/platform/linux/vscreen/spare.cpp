#include "core/base/log.h"
#include "platform/linux/vscreen/encoder.h"

namespace quillmere::vscreen {

bool OpensAlike(const EncoderSettings& a, const EncoderSettings& b) {
  return a.w == b.w && a.h == b.h && a.fps == b.fps && a.key_every == b.key_every && a.threads == b.threads &&
         a.hevc == b.hevc && a.tuning == b.tuning && (a.kbps == b.kbps || (!a.hevc && a.kbps > 0 && b.kbps > 0));
}

// One spare, from its open until it is taken or let go. Its fields are under
// the owner's lock.
struct SpareEncoder::Spare {
  explicit Spare(const EncoderSettings& s) : settings(s) {}
  const EncoderSettings settings;
  enum { kOpening, kHeld, kGone } state = kOpening;
  Opened encoder;
};

SpareEncoder::~SpareEncoder() {
  life_.End();
  Opened left;
  {
    std::lock_guard lock(mu_);
    left = LetGoLocked();
  }
  left.reset();
  // An open under way finds its spare gone and frees what it opened.
  opens_.Wait();
}

SpareEncoder::Opened SpareEncoder::LetGoLocked() {
  if (!current_) return std::nullopt;
  current_->state = Spare::kGone;
  Opened left = std::move(current_->encoder);
  current_.reset();
  return left;
}

void SpareEncoder::OpenSpare(const std::shared_ptr<Spare>& spare) {
  {
    std::lock_guard lock(mu_);
    if (spare->state == Spare::kGone) return;  // let go before it began
  }
  Opened opened = OpenEncoder(spare->settings);
  {
    std::lock_guard lock(mu_);
    if (spare->state == Spare::kOpening) {
      spare->encoder = std::move(opened);
      spare->state = Spare::kHeld;
      base::After(base::Loop::Shared().io().get_executor(), keep_, life_,
                  [this, weak = std::weak_ptr(spare)] {
                    if (auto s = weak.lock()) Expire(s);
                  });
    }
  }
  opened_.notify_all();
  // What was let go while it opened is freed here, on the way out.
}

void SpareEncoder::Expire(const std::shared_ptr<Spare>& spare) {
  Opened left;  // freed once the lock is let go
  {
    std::lock_guard lock(mu_);
    // Not the current one: taken, let go, or being taken by an Open.
    if (current_ == spare) left = LetGoLocked();
  }
}

void SpareEncoder::Prepare(const EncoderSettings& settings) {
  Opened left;
  std::shared_ptr<Spare> spare;
  {
    std::lock_guard lock(mu_);
    if (current_ && OpensAlike(current_->settings, settings)) return;
    left = LetGoLocked();
    spare = current_ = std::make_shared<Spare>(settings);
  }
  left.reset();
  opens_.Spawn([this, spare] { OpenSpare(spare); });
}

base::Result<std::unique_ptr<PictureEncoder>> SpareEncoder::Open(const EncoderSettings& settings) {
  Opened spare, left;
  {
    std::unique_lock lock(mu_);
    if (current_ && OpensAlike(current_->settings, settings)) {
      // Out of current_, no keep's timer frees it while it finishes opening.
      const auto taken = std::move(current_);
      opened_.wait(lock, [&] { return taken->state != Spare::kOpening; });
      taken->state = Spare::kGone;
      spare = std::move(taken->encoder);
    } else {
      left = LetGoLocked();
    }
  }
  left.reset();  // before a new one takes its memory
  if (spare && *spare) {
    base::Log("vscreen: the stream starts on the encoder readied for it");
    (**spare)->SetBitrate(settings.kbps);
    return std::move(*spare);
  }
  return OpenEncoder(settings);
}

bool SpareEncoder::Held() {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

}  // namespace quillmere::vscreen
