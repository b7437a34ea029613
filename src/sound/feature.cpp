#include "host/sound_feature.h"

#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

// The audio wish a record carries, if it carries one.
std::optional<bool> Wish(uint8_t kind, std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  const base::Json* holder = &*j;
  if (kind == kClientInfo) {
    auto it = j->find("settings");
    if (it == j->end() || !it->is_object()) return std::nullopt;
    holder = &*it;
  }
  auto it = holder->find("audio");
  if (it == holder->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::shared_ptr<SoundFeature> SoundFeature::Attach(Host& host, sound::Recorder recorder, Times times) {
  auto f = std::make_shared<SoundFeature>(host, std::move(recorder), times);
  host.AddFeature(f);
  return f;
}

SoundFeature::SoundFeature(Host& host, sound::Recorder recorder, Times times)
    : host_(host), recorder_(std::move(recorder)), times_(times) {}

SoundFeature::~SoundFeature() { Close(); }

void SoundFeature::Joined(FeatureHost& host) {
  fh_ = &host;
  strand_.emplace(host.loop().NewStrand());
  Recheck();
}

void SoundFeature::Decide(base::Duration d, bool poked) {
  if (fh_ == nullptr || life_.Done()) return;
  std::weak_ptr<SoundFeature> self = weak_from_this();
  base::After(*strand_, d, fh_->life(), [self, poked] {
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

void SoundFeature::Recheck() { Decide(times_.recheck, false); }

void SoundFeature::Close() {
  // A decision running now either finishes before the recording is taken
  // below or finds the feature closed under the sound lock.
  life_.Cancel();
  sound::Stop stop;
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

bool SoundFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != kClientInfo && kind != kSettings && kind != kStopPicture) return false;
  if (kind != kStopPicture) {
    if (auto wish = Wish(kind, payload)) {
      std::lock_guard lock(mu_);
      wants_[link.get()] = *wish;
    }
  }
  Poke();
  return false;  // the host's own handling follows
}

void SoundFeature::Unlinked(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard lock(mu_);
    wants_.erase(link.get());
  }
  Poke();
}

void SoundFeature::Poke() {
  {
    std::lock_guard lock(poke_mu_);
    if (poked_) return;
    poked_ = true;
  }
  Decide(times_.settle, true);
}

bool SoundFeature::Recording() {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

void SoundFeature::Sync() {
  std::shared_ptr<Link> watcher = host_.WatcherWithVideo();  // under the picture's lock, not the sound lock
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
    static constexpr uint8_t kFormat[5] = {0x00, 0x00, 0xBB, 0x80, sound::kChannels};
    (void)watcher->Send(kSoundFormat, std::span<const uint8_t>(kFormat));
  }
  if (stop_) return;
  std::weak_ptr<SoundFeature> self = weak_from_this();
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

void SoundFeature::Chunk(std::span<const uint8_t> chunk, base::Clock::time_point at) {
  std::lock_guard in_flight(chunk_mu_);
  if (closed_) return;
  std::shared_ptr<Link> target;
  {
    std::lock_guard lock(mu_);
    target = target_;
  }
  if (!target) return;
  // The watcher may have changed since the last decision: the old one hears no more from now on.
  if (host_.WatcherWithVideo() != target) {
    Poke();
    return;
  }
  uint8_t stamp[8];
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - host_.Started()).count();
  base::PutU64(stamp, static_cast<uint64_t>(us));
  (void)target->Send(kSoundChunk, {std::span<const uint8_t>(stamp), chunk});
}

}  // namespace quillmere::host
