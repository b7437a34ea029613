#pragma once
// The computer's sound for the phone that watches the picture, when that
// phone asked for audio: a decision on the host's loop, every re-check and
// soon after a wish changed, starts the recorder while such a watcher exists
// and stops it when none is left, the watcher gets
// SOUND_FORMAT each time it becomes the one that hears, and every chunk
// goes to it as SOUND_CHUNK. A chunk is sent only to the link that watches
// at that moment, so a link that stopped watching hears nothing more.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "host/feature.h"
#include "sound/sound.h"

namespace quillmere::host {

class Host;

struct SoundTimes {
  base::Duration recheck = std::chrono::seconds(2);
  base::Duration settle = std::chrono::milliseconds(100);  // after a wish changed
};

class SoundFeature : public Feature, public std::enable_shared_from_this<SoundFeature> {
 public:
  using Times = SoundTimes;

  // Joins the host with the recorder; the re-checks run on the host's loop
  // from then on. Close before the host goes.
  static std::shared_ptr<SoundFeature> Attach(Host& host, sound::Recorder recorder, Times times = {});
  SoundFeature(Host& host, sound::Recorder recorder, Times times);
  ~SoundFeature() override;

  Stage stage() const override { return Stage::kSound; }
  void Joined(FeatureHost& host) override;

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  // The decision: who hears, and whether the recorder runs.
  void Sync();
  // The recorder's chunk.
  void Chunk(std::span<const uint8_t> chunk, base::Clock::time_point at);
  // Ends the re-checks and the recording; later calls do nothing.
  void Close();
  bool Recording();

 private:
  // A decision after the settle time; one is pending at a time.
  void Poke();
  // The next periodic re-check.
  void Recheck();
  // Runs the decision on the strand, after d, while the feature and the host live.
  void Decide(base::Duration d, bool poked);

  Host& host_;
  const sound::Recorder recorder_;
  const Times times_;

  FeatureHost* fh_ = nullptr;                   // set once by Joined
  std::optional<base::Loop::Strand> strand_;    // the decisions, one at a time
  std::mutex poke_mu_;
  bool poked_ = false;  // a decision after the settle time is pending

  std::mutex mu_;  // the sound lock; never held with the picture's
  std::map<const Link*, bool> wants_;
  std::shared_ptr<Link> target_;
  sound::Stop stop_;

  std::mutex chunk_mu_;  // held by a chunk on its way, so Close can wait for it
  bool closed_ = false;  // under chunk_mu_
  base::Context life_ = base::Context::Background().Child();
};

}  // namespace quillmere::host
