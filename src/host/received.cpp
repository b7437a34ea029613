// The link's own records: the peer's introduction and settings, pings and
// the picture's acknowledgements. Every record is offered to the features
// first; input records count from the controlling link only, and wait on
// the link, in order, while the screen's session opens.

#include <boost/asio/post.hpp>

#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "core/shown/shown.h"
#include "core/stats/system_stats.h"
#include "host/host.h"

namespace quillmere::host {

namespace {

base::Json Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  return j && j->is_object() ? *j : base::Json::object();
}

}  // namespace

void Host::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload,
                    base::Bytes* record) {
  bool taken = false;
  ToFeatures([&] { taken = features_.Received(link, kind, payload, record); });
  if (taken) return;
  // A lent link in the worker: the per-session host keeps the picture and the input.
  if (link->plain()) {
    if (kind == protocol::kClientInfo) {
      const base::Json j = Object(payload);
      std::string client = base::MemberText(j, "client");
      if (client != "mac" && client != "linux") client.clear();
      const std::string name = shown::Line(base::MemberText(j, "name"), 64);
      link->Introduce({name, client});
      // The worker's own store lists the lent phones, by the names the assistant tools show.
      if (const std::string id = link->DeviceId(); !id.empty()) Touch(id, name, client);
      link->SetAsks(AsksFromClientInfo(payload));
    }
    return;
  }
  switch (kind) {
    case protocol::kClientInfo:
      ClientInfo(link, payload);
      return;
    case protocol::kSettings:
      Settings(link, payload);
      return;
    case protocol::kPing:
      (void)link->Send(protocol::kPong, PongPayload(payload, static_cast<uint64_t>(
                                                       std::chrono::duration_cast<std::chrono::microseconds>(Uptime())
                                                           .count())));
      return;
    case protocol::kFrameAck:
      link->FrameAck(payload.size() >= 4 ? base::GetU32(payload.data()) : 0);
      return;
    case protocol::kKeyFrameRequest:
      picture_.Keyframe(link);
      return;
    case protocol::kStopPicture:
      picture_.Unwatch(link.get());
      link->input().ReleaseAll();
      return;
    case protocol::kTelemetry:
      Telemetry(*link, payload);
      return;
    case protocol::kStatsWatch:
      stats_.Request(link, stats::StatsWatchOn(payload));
      return;
    case protocol::kSelectDisplay:  // the display list's choice
      adapter_.SelectDisplay(link, payload);
      return;
    default:
      break;
  }
  if (kind < protocol::kInputFirst || kind > protocol::kInputLast) return;
  if (!picture_.Controls(link.get())) return;  // only the controlling link's input counts
  if (kind == protocol::kUnlock) {
    lock_.Unlock(link, std::string(base::AsText(payload)));
    return;
  }
  Input(link, kind, payload);
}

void Host::Input(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  // Input that comes while the screen's session opens waits for it on the link, never on the desktop.
  using Desk = LinkInput::Desk;
  const Desk desk = adapter_.Session() ? Desk::kOpen : adapter_.SessionResting() ? Desk::kResting : Desk::kOpening;
  if (!link->input().Take(kind, payload, picture_.IsDeck(link.get()), desk)) return;
  adapter_.AfterOpening([this, weak = std::weak_ptr<Link>(link)](std::shared_ptr<screen::Session> session) {
    auto held = weak.lock();
    if (!held) return;
    boost::asio::post(held->strand(), life_.Guard([held, opened = session != nullptr] { held->input().Resume(opened); }));
  });
}

void Host::ClientInfo(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  const base::Json j = Object(payload);
  const std::string name = shown::Line(base::MemberText(j, "name"), 64);
  std::string client = base::MemberText(j, "client");
  if (client != "mac" && client != "linux") client.clear();
  const bool pair_only = base::MemberFlag(j, "pairOnly");
  const bool deck = base::MemberText(j, "role") == "deck";
  link->Introduce({name, client});
  link->input().SetKind(client == "linux", !deck && !client.empty());
  if (!pair_only) {
    link->introduced.store(!deck);
    bool off = false;
    if (auto it = j.find("settings"); it != j.end() && it->is_object()) off = base::FindFlag(*it, "video") == false;
    link->video_off.store(off);
  }
  if (const std::string id = link->DeviceId(); !id.empty()) Touch(id, name, client);
  if (client.empty() && cfg_.phone_introduced) {
    static const char* kVia[] = {"direct", "relay", "p2p"};
    const auto path = static_cast<size_t>(link->path());
    cfg_.phone_introduced(pair_only ? "" : path < 3 ? kVia[path] : "");
  }
  link->SetAsks(AsksFromClientInfo(payload));
  if (pair_only) return;
  if (deck) {
    picture_.AddDeck(link);
    return;
  }
  picture_.DropDeck(link);
  link->StatusWith(std::nullopt);
  picture_.Watch(link);
}

void Host::Touch(const std::string& id, const std::string& name, const std::string& kind) {
  // A save reads and rewrites the whole pairing store under its lock: on the
  // loop, many links introducing themselves at once would hold every other
  // link's records (pings too) behind each other's saves.
  // Once the host stops, no task may start that could outlive it.
  if (stopping_.Done()) return store_.Touch(id, name, kind);
  std::lock_guard lock(touch_mu_);
  touches_[id] = {name, kind};
  if (std::exchange(touching_, true)) return;
  tasks_.Spawn([this] {
    for (;;) {
      std::map<std::string, std::pair<std::string, std::string>> batch;
      {
        std::lock_guard lock(touch_mu_);
        if (touches_.empty()) {
          touching_ = false;
          return;
        }
        batch.swap(touches_);
      }
      for (const auto& [device, seen] : batch) store_.Touch(device, seen.first, seen.second);
    }
  });
}

void Host::Settings(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  const base::Json j = Object(payload);
  if (auto video = base::FindFlag(j, "video")) link->video_off.store(!*video);
  Asks asks = link->Asked();
  bool changed = ApplySettings(asks, payload);
  link->SetAsks(std::move(asks));
  changed = changed && adapter_.Watched();
  if (link->video_off.load()) {
    picture_.Pause(link.get());
  } else if (link->introduced.load() && (changed || !picture_.StreamingTo(link.get()))) {
    picture_.Watch(link);
  }
  link->StatusWith(std::nullopt);
}

void Host::SayPaused(const std::shared_ptr<Link>& link) {
  static constexpr const char* kPausedText = "Quillmere is paused on this computer. Resume it there.";
  link->StatusWith(kPausedText, base::Json{{"why", "paused"}, {"bye", kPausedText}});
  link->EndAfter(cfg_.waits.bye);
}

}  // namespace quillmere::host
