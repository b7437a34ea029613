// The link's own records: the peer's introduction and settings, pings and
// the picture's acknowledgements. Input records come from the controlling link only.

#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"
#include "shown/shown.h"
#include "stats/system_stats.h"

namespace quillmere::host {

namespace {

base::Json Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  return j && j->is_object() ? *j : base::Json::object();
}

std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> Flag(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

void Link::Received(uint8_t kind, std::span<const uint8_t> payload) {
  switch (kind) {
    case kClientInfo:
      ClientInfo(payload);
      return;
    case kSettings:
      Settings(payload);
      return;
    case kPing:
      (void)Send(kPong, PongPayload(payload, static_cast<uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::microseconds>(h_.Uptime())
                                                     .count())));
      return;
    case kFrameAck:
      FrameAck(payload.size() >= 4 ? base::GetU32(payload.data()) : 0);
      return;
    case kKeyFrameRequest:
      h_.Keyframe(shared_from_this());
      return;
    case kStopPicture:
      h_.Unwatch(this);
      ReleaseAll();
      return;
    case kTelemetry:
      Telemetry(payload);
      return;
    case kStatsWatch:
      h_.StatsRequest(this, stats::StatsWatchOn(payload));
      return;
    default:
      break;
  }
  if (kind < kInputFirst || kind > kInputLast) return;
  if (!h_.Controls(this)) return;  // only the controlling link's input counts
  Input(kind, payload);
}

void Link::ClientInfo(std::span<const uint8_t> payload) {
  const base::Json j = Object(payload);
  const std::string name = shown::Line(Text(j, "name"), 64);
  std::string client = Text(j, "client");
  if (client != "mac" && client != "linux") client.clear();
  const bool pair_only = Flag(j, "pairOnly").value_or(false);
  const bool deck = Text(j, "role") == "deck";
  {
    std::lock_guard lock(nmu_);
    name_ = name;
    kind_ = client;
  }
  super_command_.store(client == "linux");
  by_place_.store(!deck && !client.empty());
  if (!pair_only) {
    introduced_.store(!deck);
    bool off = false;
    if (auto it = j.find("settings"); it != j.end() && it->is_object()) off = Flag(*it, "video") == false;
    video_off_.store(off);
  }
  if (device_) h_.store_.Touch(device_->id, name, client);
  {
    Asks asks = AsksFromClientInfo(payload);
    std::lock_guard lock(amu_);
    ask_ = std::move(asks);
  }
  if (pair_only) return;
  if (deck) return;  // deck links arrive with the Control Deck
  StatusWith(std::nullopt);
  h_.Watch(shared_from_this());
}

void Link::Settings(std::span<const uint8_t> payload) {
  const base::Json j = Object(payload);
  if (auto video = Flag(j, "video")) video_off_.store(!*video);
  bool changed;
  {
    std::lock_guard lock(amu_);
    changed = ApplySettings(ask_, payload);
  }
  changed = changed && screen::As<screen::Watched>(h_.scr_) != nullptr;
  if (video_off_.load()) {
    h_.Pause(this);
  } else if (introduced_.load() && (changed || !h_.StreamingTo(this))) {
    const bool was = h_.Watching(this);
    h_.Watch(shared_from_this());
    if (!was && !h_.Watching(this)) return;
  }
  StatusWith(std::nullopt);
}

Asks Link::Asked() {
  std::lock_guard lock(amu_);
  return ask_;
}

}  // namespace quillmere::host
