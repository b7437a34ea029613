#include "viewer/after_move.h"

#include <algorithm>

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStall = 2s;

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

base::Duration Median(std::vector<base::Duration> values) {
  if (values.empty()) return base::Duration(0);
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void FrameRate::Frame() {
  std::lock_guard lock(mu_);
  ++now_;
}

void FrameRate::Second() {
  std::lock_guard lock(mu_);
  if (now_ > 0) {
    busy_.push_back(now_);
    if (busy_.size() > 10) busy_.pop_front();
  }
  now_ = 0;
}

double FrameRate::Fps() {
  std::lock_guard lock(mu_);
  if (busy_.size() < 3) return 0;
  std::vector<int> sorted(busy_.begin(), busy_.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

Watch::Watch(RelayLook relay, PathStats start, base::Clock::time_point heard)
    : relay_(relay), start_(std::move(start)), heard_(heard) {}

std::string Watch::TripLocked(std::string verdict) {
  if (verdict.empty() || tripped_) return "";
  tripped_ = true;
  return verdict;
}

std::string Watch::Pong(base::Duration rtt) {
  std::lock_guard lock(mu_);
  rtts_.push_back(rtt);
  if (rtts_.size() < 3 || relay_.rtt <= base::Duration(0)) return "";
  const base::Duration m = Median(rtts_);
  const base::Duration most = base::Duration(relay_.rtt.count() * 3 / 2) + 20ms;
  if (m <= most) return "";
  return TripLocked(base::Sprintf("round trip %.0f ms on direct against %.0f ms on the relay", Ms(m), Ms(relay_.rtt)));
}

std::string Watch::StalledLocked(base::Clock::time_point now, bool mark) {
  const auto gap = now - heard_;
  if (mark) heard_ = now;
  if (gap < kStall) return "";
  return TripLocked(base::Sprintf("nothing from the host for %.1f s", std::chrono::duration<double>(gap).count()));
}

std::string Watch::Record(base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  return StalledLocked(now, true);
}

void Watch::Frame() {
  std::lock_guard lock(mu_);
  ++frames_;
}

std::string Watch::Second(base::Clock::time_point now, const PathStats& stats) {
  std::lock_guard lock(mu_);
  if (auto v = StalledLocked(now, false); !v.empty()) return v;
  const int c = frames_;
  frames_ = 0;
  if (c > 0 && relay_.fps >= 10) slow_run_ = c < 0.7 * relay_.fps ? slow_run_ + 1 : 0;
  if (slow_run_ > 4) {
    return TripLocked(base::Sprintf("%d frames a second on direct against %.0f on the relay", c, relay_.fps));
  }
  const uint64_t packets = stats.packets - start_.packets;
  const uint64_t lost = stats.lost - start_.lost;
  if (packets >= 100 && static_cast<double>(lost) > 0.05 * static_cast<double>(packets)) {
    return TripLocked(base::Sprintf("%.1f%% of packets lost", static_cast<double>(lost) * 100 / packets));
  }
  return "";
}

std::shared_ptr<Watch> AfterMove::Watching() {
  std::lock_guard lock(mu);
  return watch;
}

std::string AfterMove::Pong(uint64_t sent, base::Duration rtt) {
  auto w = Watching();
  if (!w || sent < since) return "";
  return w->Pong(rtt);
}

}  // namespace quillmere::viewer
