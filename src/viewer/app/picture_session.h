#pragma once
// One paired computer shown in the viewer page: its link, the viewer's
// introduction as a picture client, the host's picture, pointer, clipboard
// and status passed to the page, the page's input passed back, and the
// telemetry. While the page lags it acknowledges the frames it drops and
// asks for a key frame, so the host keeps streaming and the picture recovers
// at the next key frame the page takes.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/protocol/kinds.h"
#include "viewer/app/app.h"
#include "viewer/app/ports.h"

namespace quillmere::viewer::app {

// What the page is told about a picture session.
struct SessionView {
  std::string id, name, os, desktop;
  std::vector<std::string> caps;
  viewer::LinkState state;
  base::Json ToJson() const;
};

class PictureSession : public LinkHandler {
 public:
  // The link is made, not started.
  PictureSession(App& app, const Viewport& viewport, const Host& host);
  ~PictureSession();

  SessionLink& link() { return *link_; }
  SessionView Snapshot();
  void Publish();
  base::Json Settings();
  base::Json ClientInfo();

  // A record from the page goes on to the host only when the table of kinds
  // says a page may send it.
  void FromPage(std::string_view message);
  void SetViewport(const Viewport& v);
  void SetVideo(bool on);
  void Telemetry(int64_t fps, int64_t w, int64_t h, int64_t seconds, double decode_ms);

  void LinkState(const viewer::LinkState& state) override;
  void LinkOnline(const std::string& path) override;
  void LinkMoved(const std::string& path) override;
  void LinkOffline() override {}
  void LinkRecord(uint8_t kind, std::span<const uint8_t> payload) override;
  void Record(uint8_t kind, std::string_view payload);

 private:
  void Frame(std::string_view payload);

  App& app_;
  std::unique_ptr<SessionLink> link_;
  std::mutex mu_;
  SessionView view_;
  Viewport viewport_;
  bool video_on_ = true;
  bool skipping_ = false;  // the link's reader task only
};

// The page's bit rate: bytes over seconds (1 when none) in megabits per second, one decimal rounded down.
double Mbps(uint64_t bytes, int64_t seconds);
// The path word as the host's telemetry names it.
std::string Via(std::string_view path);

}  // namespace quillmere::viewer::app
