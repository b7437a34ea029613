#pragma once
// System statistics for the phones that watch them, once a second with each
// link's own picture figures, and the phone's telemetry the other way.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "base/loop.h"
#include "host/picture.h"
#include "stats/sampler.h"

namespace quillmere::host {

class Link;

class StatsWatch {
 public:
  StatsWatch(Picture& picture, ScreenAdapter& adapter, base::Loop& loop, const base::Lifetime& life,
             std::string name, base::Duration tick);
  ~StatsWatch();
  // STATS_WATCH: on or off for this link; off also when the link ends.
  void Request(const std::shared_ptr<Link>& link, bool on);

 private:
  void Sample();
  base::Json StreamInfo(Link& link);

  Picture& picture_;
  ScreenAdapter& adapter_;
  base::Loop::Strand strand_;
  const base::Lifetime& life_;
  const std::string name_;
  const base::Duration tick_;
  std::mutex mu_;
  std::set<std::shared_ptr<Link>> watchers_;
  bool running_ = false;
  base::Clock::time_point next_{};
  std::optional<stats::Sampler> sampler_;  // while running; touched on the strand only
};

// TELEMETRY: the phone's timings close the link's timing window; its
// statistics and crash reports are logged, its latency kept.
void Telemetry(Link& link, std::span<const uint8_t> payload);

}  // namespace quillmere::host
