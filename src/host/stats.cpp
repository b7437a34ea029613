// System statistics for phones that watch them, once a second with each
// link's own picture figures, and the phone's telemetry in the other way.

#include "host/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/protocol/kinds.h"
#include "core/stats/system_stats.h"
#include "host/link.h"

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

StatsWatch::StatsWatch(Picture& picture, ScreenAdapter& adapter, base::Loop& loop, std::string name,
                       base::Duration tick)
    : picture_(picture), adapter_(adapter), name_(std::move(name)), tick_(tick), service_(loop) {}

StatsWatch::~StatsWatch() {
  service_.Stop();
  if (sampler_) sampler_->Close();
}

void StatsWatch::Request(const std::shared_ptr<Link>& link, bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    if (watchers_.erase(link) > 0) base::Logf("stats: %s stopped watching", link->Who());
    return;
  }
  if (watchers_.insert(link).second) base::Logf("stats: %s watching", link->Who());
  if (running_) return;
  running_ = true;
  service_.Work([this](std::stop_token) { Start(); });
}

void StatsWatch::Start() {
  const screen::Pixels size = adapter_.screen().Size();
  sampler_.emplace(name_, size.w, size.h);
  (void)sampler_->Sample();  // rates need a previous reading
  next_ = base::Clock::now();
  tick_timer_.ArmWork(tick_ / 2, [this](std::stop_token) { Sample(); });
}

void StatsWatch::Sample() {
  std::vector<std::shared_ptr<Link>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.assign(watchers_.begin(), watchers_.end());
    if (watchers.empty()) {
      running_ = false;
      base::Log("stats: sampling stopped");
    }
  }
  if (watchers.empty()) {
    sampler_->Close();
    sampler_.reset();
    return;
  }
  const base::Json sample = sampler_->Sample();
  for (const auto& w : watchers)
    (void)w->Send(protocol::kSystemStats, stats::EncodeSystemStats(sample, StreamInfo(*w)));
  const auto now = base::Clock::now();
  do next_ += tick_;
  while (next_ <= now);  // a slow sample skips ticks rather than bunching them
  tick_timer_.ArmWork(std::chrono::duration_cast<base::Duration>(next_ - now), [this](std::stop_token) { Sample(); });
}

base::Json StatsWatch::StreamInfo(Link& link) {
  stats::StreamFigures f;
  f.path = PathWord(link.path());
  std::tie(f.latency_ms, f.rtt_ms) = link.Times();
  const Picture::Figures p = picture_.FiguresFor(&link);
  f.on = p.on;
  f.target_kbps = p.kbps;
  f.picture_w = p.w;
  f.picture_h = p.h;
  f.hevc = p.hevc;
  if (!f.on) return stats::StreamInfo(f);
  f.fps = p.fps;
  f.megabits = p.megabits;
  const PointerModel::Point size = adapter_.pointer().Size();
  f.screen_w = static_cast<int>(size.x);
  f.screen_h = static_cast<int>(size.y);
  return stats::StreamInfo(f);
}

void Telemetry(Link& link, std::span<const uint8_t> payload) {
  auto parsed = base::ParseJson(base::AsText(payload));
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  // The phone's side of the timings closes the link's timing window.
  auto to_phone = j.find("toPhone"), decode = j.find("decode");
  if (to_phone != j.end() && decode != j.end() && to_phone->is_number() && decode->is_number()) {
    const auto p95 = j.find("p95");
    const double p = p95 != j.end() && p95->is_number() ? p95->get<double>() : 0;
    const int whole = std::isfinite(p) ? static_cast<int>(std::clamp(p, -2e9, 2e9)) : 0;
    const double tp = to_phone->get<double>(), dc = decode->get<double>();
    if (std::isfinite(tp) && std::isfinite(dc)) {
      if (std::string line = link.perf().Window(whole, tp, dc, 0); !line.empty()) base::Logf("%s; to %s", line, link.Who());
    }
  }
  if (auto it = j.find("phone"); it != j.end()) {
    base::Logf("phone stats from %s: %s", link.Who(), ForLog(*it));
    return;
  }
  if (auto it = j.find("crash"); it != j.end()) {
    base::Logf("crash report from %s: %s", link.Who(), ForLog(*it));
    return;
  }
  auto it = j.find("latency");
  if (it == j.end() || !it->is_number()) return;
  const double ms = it->get<double>();
  if (!std::isfinite(ms) || ms <= 0) return;
  const double most = std::numeric_limits<int>::max();
  link.SetLatency(static_cast<int>(std::round(std::min(ms, most))));
}

}  // namespace quillmere::host
