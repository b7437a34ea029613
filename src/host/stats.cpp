// System statistics for phones that watch them, once a second with each
// link's own picture figures, and the phone's telemetry in the other way.

#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "host/host.h"
#include "host/kinds.h"
#include "stats/sampler.h"
#include "stats/system_stats.h"

namespace quillmere::host {

namespace {

using namespace std::chrono_literals;

// What a phone's own record may put in one log line.
constexpr size_t kLogMost = 4096;

// A phone's JSON for the log: compact, one line, with every control
// character escaped, and cut to a few KiB, so a phone can neither flood the
// log nor write lines of its own into it.
std::string ForLog(const base::Json& value) {
  const std::string text = base::WriteJson(value, base::kJsonPhone);
  std::string out;
  out.reserve(std::min(text.size(), kLogMost) + 32);
  for (std::string_view rest = text; !rest.empty();) {
    const auto [rune, width] = base::DecodeRune(rest);
    std::string piece;
    if (rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune <= 0x9F)) {
      piece = base::Sprintf("\\u%04x", rune < 0 ? 0xFFFD : rune);
    } else {
      piece = std::string(rest.substr(0, width));
    }
    if (out.size() + piece.size() > kLogMost) {
      out += base::Sprintf("\u2026 (%d bytes)", text.size());
      return out;
    }
    out += piece;
    rest.remove_prefix(width);
  }
  return out;
}

const char* PathWord(Path p) {
  switch (p) {
    case Path::kRelay:
      return "relay";
    case Path::kDirect:
      return "p2p";
    default:
      return "direct";
  }
}

}  // namespace

void Host::Meter::Add(int64_t bytes) {
  const auto now = base::Clock::now();
  std::lock_guard lock(mu);
  while (!sent.empty() && now - sent.front().first > 1s) sent.pop_front();
  sent.emplace_back(now, bytes);
}

std::pair<int, double> Host::Meter::Rate() {
  const auto now = base::Clock::now();
  std::lock_guard lock(mu);
  while (!sent.empty() && now - sent.front().first > 1s) sent.pop_front();
  int64_t bytes = 0;
  for (const auto& s : sent) bytes += s.second;
  return {static_cast<int>(sent.size()), static_cast<double>(bytes) * 8 / 1'000'000};
}

void Host::StatsRequest(Link* link, bool on) {
  std::lock_guard lock(stats_.mu);
  if (!on) {
    for (auto it = stats_.watchers.begin(); it != stats_.watchers.end(); ++it) {
      if (it->get() != link) continue;
      stats_.watchers.erase(it);
      base::Logf("stats: %s stopped watching", link->Who());
      return;
    }
    return;
  }
  if (stats_.watchers.insert(link->shared_from_this()).second) base::Logf("stats: %s watching", link->Who());
  if (stats_.running) return;
  stats_.running = true;
  Spawn([this] { SampleStats(); });
}

void Host::SampleStats() {
  const screen::Pixels size = scr_->Size();
  stats::Sampler sampler(cfg_.name, size.w, size.h);
  (void)sampler.Sample();  // rates need a previous reading
  bool alive = life_.SleepFor(500ms);
  auto next = base::Clock::now();
  for (;;) {
    std::vector<std::shared_ptr<Link>> watchers;
    {
      std::lock_guard lock(stats_.mu);
      if (alive) watchers.assign(stats_.watchers.begin(), stats_.watchers.end());
      if (watchers.empty()) {
        stats_.running = false;
        base::Log("stats: sampling stopped");
        break;
      }
    }
    const base::Json sample = sampler.Sample();
    for (const auto& w : watchers) (void)w->Send(kSystemStats, stats::EncodeSystemStats(sample, StreamInfo(*w)));
    const auto now = base::Clock::now();
    do next += 1s;
    while (next <= now);  // a slow sample skips ticks rather than bunching them
    alive = life_.SleepFor(std::chrono::duration_cast<base::Duration>(next - now));
  }
  sampler.Close();
}

base::Json Host::StreamInfo(Link& link) {
  stats::StreamFigures f;
  f.path = PathWord(link.path());
  {
    std::lock_guard lock(link.smu_);
    f.latency_ms = link.latency_;
    f.rtt_ms = link.rtt_;
  }
  {
    std::lock_guard lock(mu_);
    f.on = watcher_.get() == &link && enc_ != nullptr;
    f.target_kbps = kbps_;
    f.picture_w = picture_.w;
    f.picture_h = picture_.h;
    f.hevc = picture_.hevc;
  }
  if (!f.on) return stats::StreamInfo(f);
  std::tie(f.fps, f.megabits) = meter_.Rate();
  {
    std::lock_guard p(ptr_.mu);
    f.screen_w = ptr_.w;
    f.screen_h = ptr_.h;
  }
  return stats::StreamInfo(f);
}

void Link::Telemetry(std::span<const uint8_t> payload) {
  auto parsed = base::ParseJson(base::AsText(payload));
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  if (auto it = j.find("phone"); it != j.end()) {
    base::Logf("phone stats from %s: %s", Who(), ForLog(*it));
    return;
  }
  if (auto it = j.find("crash"); it != j.end()) {
    base::Logf("crash report from %s: %s", Who(), ForLog(*it));
    return;
  }
  auto it = j.find("latency");
  if (it == j.end() || !it->is_number()) return;
  const double ms = it->get<double>();
  if (!std::isfinite(ms) || ms <= 0) return;
  const double most = std::numeric_limits<int>::max();
  std::lock_guard lock(smu_);
  latency_ = static_cast<int>(std::round(std::min(ms, most)));
}

}  // namespace quillmere::host
