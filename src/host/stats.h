#pragma once
// System statistics for the phones that watch them, once a second with each
// link's own picture figures, and the phone's telemetry the other way. A
// sample reads hundreds of files (the process scan), so it runs on the
// watch's own work queue, never on the loop that serves the links' records.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "core/base/loop.h"
#include "core/base/service.h"
#include "core/stats/sampler.h"
#include "host/picture.h"

namespace quillmere::host {

class Link;

class StatsWatch {
 public:
  StatsWatch(Picture& picture, ScreenAdapter& adapter, base::Loop& loop, std::string name, base::Duration tick);
  ~StatsWatch();
  // STATS_WATCH: on or off for this link; off also when the link ends.
  void Request(const std::shared_ptr<Link>& link, bool on);

 private:
  // On the work queue.
  void Start();
  void Sample();
  base::Json StreamInfo(Link& link);

  Picture& picture_;
  ScreenAdapter& adapter_;
  const std::string name_;
  const base::Duration tick_;
  std::mutex mu_;
  std::set<std::shared_ptr<Link>> watchers_;
  bool running_ = false;
  // The work queue's, one step at a time.
  base::Clock::time_point next_{};
  std::optional<stats::Sampler> sampler_;  // while running
  base::Service service_;
  base::Timer tick_timer_{service_};
};

// TELEMETRY: the phone's timings close the link's timing window; its
// statistics and crash reports are logged, its latency kept.
void Telemetry(Link& link, std::span<const uint8_t> payload);

}  // namespace quillmere::host
