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

#include "core/base/context.h"
#include "core/protocol/kinds.h"
#include "features/sound/sound.h"
#include "host/feature.h"

namespace quillmere::host {
class Host;
}

namespace quillmere::sound {

struct Times {
  base::Duration recheck = std::chrono::seconds(2);
  base::Duration settle = std::chrono::milliseconds(100);  // after a wish changed
};

class Feature : public host::Feature, public std::enable_shared_from_this<Feature> {
 public:
  using Times = sound::Times;

  // Joins the host with the recorder; the re-checks run on the host's loop
  // from then on. Close before the host goes.
  static std::shared_ptr<Feature> Attach(host::Host& host, Recorder recorder, Times times = {});
  Feature(Recorder recorder, Times times);
  ~Feature() override;

  // Among the records after the clipboard; among the last to hear a link went.
  static host::Declared Declaration() {
    return {.place = {.records = 130, .unlinked = 100},
            .reads = {protocol::kClientInfo, protocol::kSettings, protocol::kStopPicture},
            .sends = {{protocol::kSoundFormat, protocol::kSoundChunk}}};
  }
  host::Declared declared() const override { return Declaration(); }
  void Joined(host::FeatureHost& host) override;

  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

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

  const Recorder recorder_;
  const Times times_;

  host::FeatureHost* host_ = nullptr;           // set once by Joined
  std::optional<base::Loop::Strand> strand_;    // the decisions, one at a time
  std::mutex poke_mu_;
  bool poked_ = false;  // a decision after the settle time is pending

  std::mutex mu_;  // the sound lock; never held with the picture's
  std::map<const host::Peer*, bool> wants_;
  std::shared_ptr<host::Peer> target_;
  Stop stop_;

  std::mutex chunk_mu_;  // held by a chunk on its way, so Close can wait for it
  bool closed_ = false;  // under chunk_mu_
  base::Context life_ = base::Context::Background().Child();
};

}  // namespace quillmere::sound
