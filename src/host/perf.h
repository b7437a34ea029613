#pragma once
// Where the time goes between a picture on the screen and the picture on the
// phone: the pump counts each sent frame's stages, the phone's telemetry
// closes a window and adds its side, and the link's end sums it all up.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "host/video/video.h"

namespace quillmere::host {

class LinkPerf {
 public:
  static constexpr size_t kMaxEncodes = 2400;

  // Counts one frame handed to the link; frames without stage times are ignored.
  void Frame(const video::Times& times);
  // Closes the current window with the phone's numbers; seconds 0 or less
  // measures the window (at least 5 s). The log line, or "" without frames.
  std::string Window(int phone_p95, double to_phone_ms, double decode_ms, double seconds);
  // The summary over every closed window, or nothing when none was closed.
  std::optional<std::map<std::string, double>> Numbers(base::Duration age);

 private:
  std::mutex mu_;
  int frames_ = 0;
  base::Clock::time_point since_{};
  std::chrono::nanoseconds capture_{0}, convert_{0}, wait_{0}, encode_{0};
  std::vector<std::chrono::nanoseconds> encodes_;

  int64_t total_ = 0;
  double s_capture_ = 0, s_crop_ = 0, s_wait_ = 0, s_encode_ = 0, s_network_ = 0, s_dec_ = 0;
  double encode95_ = 0;
  double busiest_ = 0;
};

// The words describing a link in its summary.
struct PerfFacts {
  int path = 0;  // 0 the link port, 1 the relay, 2 the peer-to-peer path
  std::string os;
  std::string peer;
  std::string os_version;
  std::string peer_version;
};
std::map<std::string, std::string> PerfWords(const PerfFacts& facts);

}  // namespace quillmere::host
