#pragma once
// The picture: at most one link, the watcher, gets the screen's stream; the
// deck links beside it control the computer too. Owns the encoder, the pump
// that moves its frames to the watcher, retries, key frames and takeover.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/adapter.h"
#include "host/config.h"
#include "host/video/video.h"

namespace quillmere::host {

class Link;

class Picture {
 public:
  // Reasons why no picture is made.
  static constexpr const char* kNoDesktop = ScreenAdapter::kNoDesktop;
  static constexpr const char* kNoVideo = "no_video";
  static constexpr const char* kEncoder = "encoder";
  static constexpr const char* kUnavailable = "unavailable";

  // epoch: the time frames are stamped from.
  Picture(ScreenAdapter& adapter, base::Loop& loop, const base::Lifetime& life, const Config& cfg,
          base::TaskGroup& tasks, base::Clock::time_point epoch);

  // Makes the link the watcher now and its stream on the screen's lane; when
  // no picture can be made, the watcher is told why and it is tried again.
  void Watch(const std::shared_ptr<Link>& link);
  // A phone is linking: while no stream runs, the screen readies the
  // encoder of the stream it will likely ask for (the last stream's
  // options, else those of a phone that asks nothing).
  void Ready(bool relay_limited);
  void Keyframe(const std::shared_ptr<Link>& link);
  // Stops the watcher's stream; its input still counts.
  void Pause(const Link* link);
  // The watcher stops watching.
  void Unwatch(const Link* link);
  // The link has ended.
  void Remove(const std::shared_ptr<Link>& link);
  // No stream and no watcher any more.
  void Stop();

  std::shared_ptr<Link> Watcher();
  bool Watching(const Link* link);
  bool StreamingTo(const Link* link);
  bool Streaming();
  // The watcher or a deck link: the links whose input counts.
  bool Controls(const Link* link);
  bool IsDeck(const Link* link);
  // The link shows only its Control Deck and sends input: it stops watching,
  // replaces its device's older deck link, and is refused beside four others.
  void AddDeck(const std::shared_ptr<Link>& link);
  void DropDeck(const std::shared_ptr<Link>& link);
  // Whether a watcher or a deck link exists.
  bool InUse();
  // The name of the device watching, when it is not this one; "" otherwise.
  std::string InUseBesides(const std::string& device_id);

  // The link's relay limits were lifted: a running stream to it below
  // 15000 kbps may take 15000 kbps from now on.
  void RaiseCeiling(const Link* link);

  // What the statistics tell of the link's stream.
  struct Figures {
    bool on = false;
    int kbps = 0;
    int w = 0, h = 0;
    bool hevc = false;
    int fps = 0;
    double megabits = 0;
  };
  Figures FiguresFor(const Link* link);

 private:
  // Whether the stream of this generation is still wanted for the link.
  bool Wanted(const Link& link, int64_t gen);
  // On the lane: the session, the display asked for and the stream of the generation.
  void Make(const std::shared_ptr<Link>& link, int64_t gen, bool fresh);
  void NoPicture(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link, const std::string& reason);
  void Pump(std::shared_ptr<Link> link, std::shared_ptr<video::Encoder> enc, int64_t gen);
  void FirstFrame(int64_t gen, int tries);
  void StepAside();
  bool ButtonHeld();
  bool Current(int64_t gen);
  void StopEncoderLocked();
  // Another link took the picture: the previous one lets go of its input and is closed.
  void Replace(const std::shared_ptr<Link>& previous, const std::shared_ptr<Link>& next);

  // What the picture sent in the last second.
  struct Meter {
    std::deque<std::pair<base::Clock::time_point, int64_t>> sent;  // oldest first
    void Add(base::Clock::time_point now, int64_t bytes);
    std::pair<int, double> Rate(base::Clock::time_point now);  // frames and megabits
  };

  ScreenAdapter& adapter_;
  base::Loop::Strand strand_;
  const base::Lifetime& life_;
  const Config& cfg_;
  base::TaskGroup& tasks_;
  const base::Clock::time_point epoch_;

  std::mutex mu_;
  std::shared_ptr<Link> watcher_;
  std::set<std::shared_ptr<Link>> decks_;
  std::shared_ptr<video::Encoder> enc_;
  int64_t gen_ = 0;
  int64_t made_ = 0;  // the newest generation whose start on the lane is over
  base::Clock::time_point started_{};
  bool key_later_ = false;
  int failures_ = 0;
  int blank_ = 0;
  int64_t sent_gen_ = -1;
  int kbps_ = 0;
  std::optional<video::Options> last_options_;  // of the last stream made
  int sent_w_ = 0, sent_h_ = 0;  // the last frame sent
  bool sent_hevc_ = false;
  Meter meter_;
};

}  // namespace quillmere::host
