/*
 * Makes a picture source out of plain copies of the display: Grabber::Next copies at the pace
 * GdiPace gives, keeps the bytes in last_ and reports only a copy that differs. GetPixels and
 * Times then describe that kept picture. LostSource answers with ErrLost, which sends the stream
 * to reopen its source.
 */
#include "platform/windows/winscreen/source.h"

#include <algorithm>
#include <cstring>

#include "platform/windows/winscreen/errors.h"

namespace quillmere::winscreen {

base::Result<bool> LostSource::Next(Duration) { return base::Fail(ErrLost()); }
base::Result<Pixels> LostSource::GetPixels() { return base::Fail(ErrLost()); }

Duration GdiPace(Clock::time_point now, Clock::time_point got_at, Clock::time_point got_before,
                 Clock::time_point stirred) {
  using namespace std::chrono;
  const Clock::time_point zero{};
  // Two pictures 100 ms apart count as changing until 2 s after the later one; a zero time means
  // it has not happened yet.
  const bool changing = got_before != zero && got_at - got_before < milliseconds(250) && now - got_at < seconds(2);
  const bool active = stirred != zero && now - stirred < seconds(2);
  return changing || active ? Duration(33'333'333) : Duration(milliseconds(150));
}

Grabber::Grabber(std::unique_ptr<Blitter> blitter, int w, int h, base::Context stop)
    : blitter_(std::move(blitter)), w_(w), h_(h), stop_(std::move(stop)), last_(size_t(w) * h * 4) {}

void Grabber::Close() {
  if (blitter_) blitter_->Close();
  blitter_.reset();
}

base::Result<bool> Grabber::Next(Duration wait) {
  if (!blitter_) return base::Fail(ErrLost());
  const Clock::time_point now = Clock::now();
  const Duration pace = GdiPace(now, got_at_, got_before_, stirred_);
  if (seen_ && now - looked_at_ < pace) {
    // Sleeps no longer than the caller allows: with 110 ms of the pace left and a wait of 4 ms, it
    // returns after 4.
    stop_.SleepFor(std::max(Duration(0), std::min(pace - (now - looked_at_), wait)));
    return false;
  }
  looked_at_ = now;
  auto grabbed = blitter_->Grab();
  if (!grabbed) {
    // The next good copy then counts as new even if its bytes are the same.
    seen_ = false;
    return base::Fail(grabbed.error());
  }
  const std::span<const uint8_t> now_bytes = *grabbed;
  if (seen_ && now_bytes.size() == last_.size() && std::memcmp(now_bytes.data(), last_.data(), last_.size()) == 0) {
    return false;
  }
  last_.assign(now_bytes.begin(), now_bytes.end());
  seen_ = true;
  got_before_ = got_at_;
  got_at_ = Clock::now();
  took_ = got_at_ - looked_at_;
  return true;
}

base::Result<Pixels> Grabber::GetPixels() {
  if (last_.empty()) return base::Fail(ErrLost());
  // The rows stay in last_, so the next changed picture overwrites them.
  return Pixels{last_.data(), w_ * 4};
}

std::pair<Clock::time_point, Clock::time_point> Grabber::Times() { return {got_at_ - took_, got_at_}; }

}  // namespace quillmere::winscreen
