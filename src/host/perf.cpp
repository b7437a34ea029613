/*
 * Adds up the stage times of sent frames, makes a log line of them when a window closes, and folds
 * that window into totals for the whole link. Frame fills the open window, Window reports and
 * empties it, and Numbers reads only the totals, so frames of a window still open are missing from
 * the summary. One mutex guards both sets of sums.
 */
#include "host/perf.h"

#include <algorithm>
#include <cmath>

#include "core/base/format.h"
#include "core/base/log.h"

namespace quillmere::host {

namespace {

using std::chrono::nanoseconds;

// Milliseconds per frame, from whole microseconds.
double PerFrame(nanoseconds sum, int frames) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(sum).count()) / 1000 / frames;
}

double Tenth(double v) { return std::round(v * 10) / 10; }

}  // namespace

void LinkPerf::Frame(const video::Times& t) {
  if (t.capture == nanoseconds(0) && t.convert == nanoseconds(0) && t.wait == nanoseconds(0) &&
      t.encode == nanoseconds(0)) {
    return;
  }
  std::lock_guard lock(mu_);
  // The window's time starts at its first frame, so a quiet spell before it doesn't lower the
  // measured frame rate.
  if (frames_ == 0) since_ = base::Clock::now();
  ++frames_;
  capture_ += t.capture;
  convert_ += t.convert;
  wait_ += t.wait;
  encode_ += t.encode;
  // A window the phone never closes must not grow without bound.
  if (encodes_.size() >= kMaxEncodes) encodes_.clear();
  encodes_.push_back(t.encode);
}

std::string LinkPerf::Window(int phone_p95, double to_phone_ms, double decode_ms, double seconds) {
  std::lock_guard lock(mu_);
  if (frames_ == 0) return "";
  if (seconds <= 0) {
    // The floor keeps a short burst from looking fast: 10 frames within 0.1 s count as 2 per
    // second, not 100.
    seconds = std::max(5.0, std::chrono::duration<double>(base::Clock::now() - since_).count());
  }
  std::sort(encodes_.begin(), encodes_.end());
  double p95 = 0;
  if (!encodes_.empty()) {
    // 100 sorted times give index 95, the 96th smallest; 20 give index 19, the largest. The index
    // stays below the size.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(encodes_[encodes_.size() * 95 / 100]);
    p95 = static_cast<double>(us.count()) / 1000;
  }
  const double capture = PerFrame(capture_, frames_);
  const double crop = PerFrame(convert_, frames_);
  const double wait = PerFrame(wait_, frames_);
  const double encode = PerFrame(encode_, frames_);
  // to_phone_ms is taken to include encoding: 10 ms with 4 ms of encoding leaves 6 for the
  // network. So the line's total adds to_phone_ms but not encode again.
  const double network = std::max(0.0, to_phone_ms - encode);
  std::string line = base::Sprintf(
      "latency: screen → phone %.0f ms = capture %.1f + crop %.1f + wait %.1f + encode %.1f (p95 %.1f) + network "
      "%.1f + decode %.1f; %d frames, phone p95 %d",
      to_phone_ms + capture + crop + wait + decode_ms, capture, crop, wait, encode, p95, network, decode_ms, frames_,
      phone_p95);
  total_ += frames_;
  // Weighted by frames, so once Numbers divides by total_, a window of 300 frames counts three
  // times as much as one of 100.
  s_capture_ += capture * frames_;
  s_crop_ += crop * frames_;
  s_wait_ += wait * frames_;
  s_encode_ += encode * frames_;
  s_network_ += network * frames_;
  s_dec_ += decode_ms * frames_;
  // Kept as the worst window's value, since percentiles of separate windows don't average into
  // one.
  encode95_ = std::max(encode95_, p95);
  busiest_ = std::max(busiest_, frames_ / seconds);
  frames_ = 0;
  capture_ = convert_ = wait_ = encode_ = nanoseconds(0);
  encodes_.clear();
  return line;
}

std::optional<std::map<std::string, double>> LinkPerf::Numbers(base::Duration age) {
  std::lock_guard lock(mu_);
  if (total_ <= 0) return std::nullopt;
  const double n = static_cast<double>(total_);
  return std::map<std::string, double>{
      {"up_s", std::round(std::chrono::duration<double>(age).count())},
      {"capture_ms", Tenth(s_capture_ / n)},
      {"crop_ms", Tenth(s_crop_ / n)},
      {"wait_ms", Tenth(s_wait_ / n)},
      {"encode_ms", Tenth(s_encode_ / n)},
      {"encode95_ms", Tenth(encode95_)},
      {"network_ms", Tenth(s_network_ / n)},
      {"decode_ms", Tenth(s_dec_ / n)},
      {"total_ms", Tenth((s_capture_ + s_crop_ + s_wait_ + s_encode_ + s_network_ + s_dec_) / n)},
      {"fps", Tenth(busiest_)},
  };
}

std::map<std::string, std::string> PerfWords(const PerfFacts& f) {
  std::map<std::string, std::string> w;
  w["via"] = f.path == 1 ? "relay" : f.path == 2 ? "p2p" : "direct";
  w["os"] = f.os.empty() ? "linux" : f.os;
  w["peer"] = f.peer;
  if (!f.os_version.empty()) w["os_version"] = f.os_version;
  const std::string& v = f.peer_version;
  // A version with any other character or over 16 long is left out whole, not cut down.
  if (!v.empty() && v.size() <= 16 &&
      std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    w["peer_version"] = v;
  }
  return w;
}

}  // namespace quillmere::host
