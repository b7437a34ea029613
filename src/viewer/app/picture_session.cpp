/*
 * Carries records between one host's link and the viewer page, and keeps the view of that host
 * which the page is shown. Records from the link pass through Record, which updates view_ or hands
 * the payload to the page; the page's input goes out through FromPage. view_, viewport_ and
 * video_on_ are shared under mu_, which is not recursive: Snapshot and Settings lock it
 * themselves, so their callers must have released it first.
 */
#include "viewer/app/picture_session.h"

#include <cmath>

#include "core/base/bytes.h"
#include "core/base/json_members.h"

namespace quillmere::viewer::app {
namespace {

// A host's information record; a payload that doesn't parse counts as empty.
base::Json HostInfo(std::string_view payload) {
  auto parsed = base::ParseJson(payload);
  if (!parsed || !parsed->is_object()) return base::Json::object();
  return *parsed;
}

// A missing or non-array "caps" gives an empty list, and entries that aren't strings are left out:
// ["a", 1, "b"] gives a and b.
std::vector<std::string> Caps(const base::Json& info) {
  std::vector<std::string> caps;
  auto it = info.find("caps");
  if (it == info.end() || !it->is_array()) return caps;
  for (const auto& c : *it)
    if (c.is_string()) caps.push_back(c.get<std::string>());
  return caps;
}

}  // namespace

// Empty texts and a false repair are left out, so an absent member means none; id, name, os, caps
// and phase are there every time.
base::Json SessionView::ToJson() const {
  base::Json j = {{"id", id}, {"name", name}, {"os", os}};
  if (!desktop.empty()) j["desktop"] = desktop;
  j["caps"] = caps;
  j["phase"] = state.phase;
  if (!state.message.empty()) j["message"] = state.message;
  if (!state.path.empty()) j["path"] = state.path;
  if (state.repair) j["repair"] = true;
  return j;
}

double Mbps(uint64_t bytes, int64_t seconds) {
  const double s = seconds <= 0 ? 1 : double(seconds);
  // Dividing by 100000 gives tenths of a megabit, which are floored before the last division.
  // 1,250,000 bytes in 5 seconds are 2,000,000 bits a second, 20 tenths, so 2.0.
  return std::floor(double(bytes) * 8 / s / 100000) / 10;
}

std::string Via(std::string_view path) {
  if (path == "relay") return "Relay";
  if (path == "p2p") return "Direct (internet)";
  return "Direct";
}

PictureSession::PictureSession(App& app, const Viewport& viewport, const Host& host)
    : app_(app), viewport_(viewport) {
  view_.id = host.id;
  view_.name = host.name;
  view_.os = host.os.empty() ? "mac" : host.os;
  view_.desktop = host.desktop;
  link_ = app.backend().make_link(view_.id, app.store(), *this);
}

// link_ is declared before mu_ and view_ and so is destroyed after them; the link is stopped here
// while the members its callbacks use still exist.
PictureSession::~PictureSession() { link_->Stop(false); }

SessionView PictureSession::Snapshot() {
  std::lock_guard lock(mu_);
  return view_;
}

void PictureSession::Publish() { app_.PageJson({{"t", "session"}, {"session", Snapshot().ToJson()}}); }

base::Json PictureSession::Settings() {
  std::lock_guard lock(mu_);
  return {{"displayMode", "mirror"},
          {"resolution", "auto"},
          {"zoom", 1},
          {"fps", 60},
          {"codec", "h264"},
          {"audio", false},
          {"video", video_on_},
          {"scale", viewport_.scale <= 0 ? 1.0 : viewport_.scale},
          {"path", view_.state.path.empty() ? std::string("direct") : view_.state.path}};
}

base::Json PictureSession::ClientInfo() {
  base::Json info = app_.Identity();
  info["localCursor"] = true;
  info["decoders"] = {"avc"};
  info["maxPixels"] = 8294400;
  {
    // The lock ends with this block because Settings below takes mu_ again.
    std::lock_guard lock(mu_);
    info["viewport"] = {{"w", viewport_.w}, {"h", viewport_.h}, {"dpi", viewport_.dpi}};
  }
  info["clipboard"] = {"text"};
  info["settings"] = Settings();
  return info;
}

void PictureSession::LinkState(const viewer::LinkState& state) {
  {
    std::lock_guard lock(mu_);
    view_.state = state;
  }
  Publish();
}

void PictureSession::LinkOnline(const std::string&) {
  (void)link_->Send(protocol::kClientInfo, base::WriteJson(ClientInfo(), base::kJsonSorted));
}

void PictureSession::LinkMoved(const std::string&) {
  (void)link_->Send(protocol::kSettings, base::WriteJson(Settings(), base::kJsonSorted));
}

void PictureSession::LinkRecord(uint8_t k, std::span<const uint8_t> payload) { Record(k, base::AsText(payload)); }

void PictureSession::Record(uint8_t k, std::string_view payload) {
  switch (k) {
    case protocol::kHello: {
      const base::Json info = HostInfo(payload);
      {
        std::lock_guard lock(mu_);
        // A hello without a name keeps the known one, while the system, desktop and capabilities
        // are replaced even when it lacks them.
        if (const std::string name = base::MemberText(info, "name"); !name.empty()) view_.name = name;
        view_.os = base::MemberText(info, "os");
        if (view_.os.empty()) view_.os = "mac";
        view_.desktop = base::MemberText(info, "desktop");
        view_.caps = Caps(info);
      }
      return Publish();
    }
    case protocol::kVideoConfig:
      skipping_ = false;
      app_.PageBinary(k, payload, false);
      return;
    case protocol::kVideoFrame:
      return Frame(payload);
    case protocol::kClipboard:
    case protocol::kStatus:
    case protocol::kCursor:
    case protocol::kCursorShape:
      app_.PageBinary(k, payload, false);
      return;
    default:
      return;
  }
}

// The first four bytes are what an acknowledgement echoes, and the lowest bit of the fifth marks a
// key frame, so a payload of four bytes or fewer is no frame.
void PictureSession::Frame(std::string_view payload) {
  if (payload.size() <= 4) return;
  const bool key = payload.size() > 4 && (uint8_t(payload[4]) & 1) != 0;
  // While skipping, a delta frame isn't even offered to the page. Only dropped frames are
  // acknowledged here, and skipping_ limits a stretch to one key frame request: three drops in a
  // row send three acknowledgements and one request.
  if ((skipping_ && !key) || !app_.PageBinary(protocol::kVideoFrame, payload, true)) {
    (void)link_->Send(protocol::kFrameAck, payload.substr(0, 4));
    if (!skipping_) {
      skipping_ = true;
      (void)link_->Send(protocol::kKeyFrameRequest, {});
    }
    return;
  }
  skipping_ = false;
}

void PictureSession::FromPage(std::string_view message) {
  if (message.empty()) return;
  const uint8_t kind = uint8_t(message[0]);
  const protocol::Kind* k = protocol::Find(kind);
  if (k != nullptr && k->from_page) (void)link_->Send(kind, message.substr(1));
}

void PictureSession::SetViewport(const Viewport& v) {
  // A side under 200 leaves the old viewport in place and sends nothing.
  if (v.w < 200 || v.h < 200) return;
  {
    std::lock_guard lock(mu_);
    viewport_ = v;
  }
  uint8_t p[12];
  base::PutU32(p, uint32_t(v.w));
  base::PutU32(p + 4, uint32_t(v.h));
  base::PutU32(p + 8, uint32_t(v.dpi));
  (void)link_->Send(protocol::kViewport, base::AsText(p));
}

void PictureSession::SetVideo(bool on) {
  {
    std::lock_guard lock(mu_);
    // Repeating the current state sends nothing. Turning video on also asks for a key frame, after
    // the settings.
    if (video_on_ == on) return;
    video_on_ = on;
  }
  (void)link_->Send(protocol::kSettings, base::WriteJson(Settings(), base::kJsonSorted));
  if (on) (void)link_->Send(protocol::kKeyFrameRequest, {});
}

void PictureSession::Telemetry(int64_t fps, int64_t w, int64_t h, int64_t seconds, double decode_ms) {
  // One readout feeds both reports, so the host and the page get the same figures, except that the
  // host's round trip is rounded to a whole number.
  const Link::Counts r = link_->Readout();
  const double mbps = Mbps(r.bytes, seconds);
  const base::Json t = {{"shown", fps},      {"rx", fps},
                        {"rtt", int64_t(std::floor(r.rtt_ms + 0.5))},
                        {"via", Via(r.path)}, {"w", w},
                        {"h", h},            {"zoom", 1},
                        {"decoder", "WebCodecs"}, {"model", app_.config().model},
                        {"decode", decode_ms}, {"mbps", mbps}};
  (void)link_->Send(protocol::kTelemetry, base::WriteJson(t, base::kJsonSorted));
  app_.PageJson({{"t", "readout"}, {"rtt", r.rtt_ms}, {"mbps", mbps}, {"path", r.path}});
}

}  // namespace quillmere::viewer::app
