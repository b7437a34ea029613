#include "features/sound/feature.h"

#include "core/base/bytes.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "host/host.h"

namespace quillmere::sound {

namespace {

using host::Peer;

// The audio wish a record carries, if it carries one.
std::optional<bool> Wish(uint8_t kind, std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  const base::Json* holder = &*j;
  if (kind == protocol::kClientInfo) {
    auto it = j->find("settings");
    if (it == j->end() || !it->is_object()) return std::nullopt;
    holder = &*it;
  }
  auto it = holder->find("audio");
  if (it == holder->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::shared_ptr<Feature> Feature::Attach(host::Host& host, Recorder recorder, Times times) {
  auto f = std::make_shared<Feature>(std::move(recorder), times);
  host.AddFeature(f);
  return f;
}

Feature::Feature(Recorder recorder, Times times) : recorder_(std::move(recorder)), times_(times) {}

Feature::~Feature() { Close(); }

void Feature::Joined(host::FeatureHost& host) {
  host_ = &host;
  strand_.emplace(host.loop().NewStrand());
  Recheck();
}

void Feature::Decide(base::Duration d, bool poked) {
  if (host_ == nullptr || life_.Done()) return;
  std::weak_ptr<Feature> self = weak_from_this();
  base::After(*strand_, d, host_->life(), [self, poked] {
    auto f = self.lock();
    if (!f || f->life_.Done()) return;
    if (poked) {
      std::lock_guard lock(f->poke_mu_);
      f->poked_ = false;
    }
    f->Sync();
    if (!poked) f->Recheck();
  });
}

void Feature::Recheck() { Decide(times_.recheck, false); }

void Feature::Close() {
  // A decision running now either finishes before the recording is taken
  // below or finds the feature closed under the sound lock.
  life_.Cancel();
  Stop stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
    target_.reset();
    wants_.clear();
  }
  if (stop) stop();
  std::lock_guard lock(chunk_mu_);  // waits for a chunk on its way
  closed_ = true;
}

bool Feature::Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kClientInfo && kind != protocol::kSettings && kind != protocol::kStopPicture) return false;
  if (kind != protocol::kStopPicture) {
    if (auto wish = Wish(kind, payload)) {
      std::lock_guard lock(mu_);
      wants_[peer.get()] = *wish;
    }
  }
  Poke();
  return false;  // the host's own handling follows
}

void Feature::Unlinked(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(mu_);
    wants_.erase(peer.get());
  }
  Poke();
}

void Feature::Poke() {
  {
    std::lock_guard lock(poke_mu_);
    if (poked_) return;
    poked_ = true;
  }
  Decide(times_.settle, true);
}

bool Feature::Recording() {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

void Feature::Sync() {
  if (host_ == nullptr) return;
  std::shared_ptr<Peer> watcher = host_->WatcherWithVideo();  // under the picture's lock, not the sound lock
  std::lock_guard lock(mu_);
  if (life_.Done()) return;
  auto wish = watcher ? wants_.find(watcher.get()) : wants_.end();
  if (!watcher || wish == wants_.end() || !wish->second) {
    if (stop_) {
      stop_();
      stop_ = nullptr;
      base::Log("audio: stopped");
    }
    target_.reset();
    return;
  }
  if (watcher != target_) {
    target_ = watcher;
    static constexpr uint8_t kFormat[5] = {0x00, 0x00, 0xBB, 0x80, kChannels};
    (void)watcher->Send(protocol::kSoundFormat, std::span<const uint8_t>(kFormat));
  }
  if (stop_) return;
  std::weak_ptr<Feature> self = weak_from_this();
  auto started = recorder_([self](std::span<const uint8_t> chunk, base::Clock::time_point at) {
    if (auto f = self.lock()) f->Chunk(chunk, at);
  });
  if (!started) {
    base::Logf("audio: recording this computer's sound: %v", started.error());
    return;
  }
  stop_ = std::move(*started);
  base::Logf("audio: sending this computer's sound to %s", watcher->Name());
}

void Feature::Chunk(std::span<const uint8_t> chunk, base::Clock::time_point at) {
  std::lock_guard in_flight(chunk_mu_);
  if (closed_) return;
  std::shared_ptr<Peer> target;
  {
    std::lock_guard lock(mu_);
    target = target_;
  }
  if (!target) return;
  // The watcher may have changed since the last decision: the old one hears no more from now on.
  if (host_->WatcherWithVideo() != target) {
    Poke();
    return;
  }
  uint8_t stamp[8];
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - host_->Started()).count();
  base::PutU64(stamp, static_cast<uint64_t>(us));
  (void)target->Send(protocol::kSoundChunk, {std::span<const uint8_t>(stamp), chunk});
}

}  // namespace quillmere::sound
