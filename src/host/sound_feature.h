#pragma once
// The computer's sound for the phone that watches the picture, when that
// phone asked for audio: a re-check task starts the recorder while such a
// watcher exists and stops it when none is left, the watcher gets
// SOUND_FORMAT each time it becomes the one that hears, and every chunk
// goes to it as SOUND_CHUNK. A chunk is sent only to the link that watches
// at that moment, so a link that stopped watching hears nothing more.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

  // Joins the host with the recorder and starts the re-check task; Close
  // before the host goes.
  static std::shared_ptr<SoundFeature> Attach(Host& host, sound::Recorder recorder, Times times = {});
  SoundFeature(Host& host, sound::Recorder recorder, Times times);
  ~SoundFeature() override;

  Stage stage() const override { return Stage::kSound; }

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  // The decision: who hears, and whether the recorder runs.
  void Sync();
  // The recorder's chunk.
  void Chunk(std::span<const uint8_t> chunk, base::Clock::time_point at);
  // Ends the re-check task and the recording; later calls do nothing.
  void Close();
  bool Recording();

 private:
  void Poke();
  void Recheck();

  Host& host_;
  const sound::Recorder recorder_;
  const Times times_;

  // The wake-up of the re-check task, with room for one signal.
  std::mutex check_mu_;
  std::condition_variable_any check_cv_;
  bool poked_ = false;

  std::mutex mu_;  // the sound lock; never held with the picture's
  std::map<const Link*, bool> wants_;
  std::shared_ptr<Link> target_;
  sound::Stop stop_;

  std::mutex chunk_mu_;  // held by a chunk on its way, so Close can wait for it
  bool closed_ = false;  // under chunk_mu_
  base::Context life_ = base::Context::Background().Child();
  std::thread task_;
};

}  // namespace quillmere::host
