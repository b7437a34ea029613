/*
 * Turns one link's stream figures into JSON and merges it into a sample that is written out as
 * text. The object StreamInfo builds is meant to be passed to EncodeSystemStats as its stream
 * argument. Nothing is kept between calls.
 */
#include "core/stats/system_stats.h"

#include <cmath>
#include <exception>

namespace quillmere::stats {

namespace {

// Halves away from zero, to the given number of decimals.
double RoundTo(double v, int decimals) {
  const double scale = std::pow(10, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace

bool StatsWatchOn(std::span<const uint8_t> payload) { return payload.empty() || payload[0] != 0; }

base::Json StreamInfo(const StreamFigures& f) {
  base::Json s = base::Json::object();
  s["on"] = f.on;
  s["path"] = f.path;
  if (f.latency_ms > 0) s["latency"] = f.latency_ms;
  // With the stream off, the remaining figures are left out even if they are set.
  if (!f.on) return s;
  s["fps"] = f.fps;
  s["mbps"] = RoundTo(f.megabits, 1);
  s["targetMbps"] = f.target_kbps / 1000.0;
  s["maxMbps"] = f.target_kbps / 1000.0;
  // Width and height switch together, so a half-known picture size never mixes with the screen's.
  const bool known = f.picture_w > 0 && f.picture_h > 0;
  s["w"] = known ? f.picture_w : f.screen_w;
  s["h"] = known ? f.picture_h : f.screen_h;
  s["codec"] = f.hevc ? "HEVC" : "H.264";
  if (f.picture_w > 0 && f.screen_w > 0) {
    s["scale"] = RoundTo(double(f.picture_w) / f.screen_w, 2);
  } else {
    s["scale"] = 1;
  }
  if (const int64_t rtt = std::llround(f.rtt_ms); rtt > 0) s["rtt"] = rtt;
  return s;
}

std::string EncodeSystemStats(const base::Json& sample, const base::Json& stream) {
  try {
    // Setting a key needs an object, so any other sample starts empty.
    base::Json record = sample.is_object() ? sample : base::Json::object();
    record["stream"] = stream;
    return base::WriteJson(record, base::kJsonSorted);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace quillmere::stats
