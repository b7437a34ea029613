#pragma once
// The encoder the virtual screen feeds (H.264 or HEVC), behind the few calls it needs.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/video/tuning.h"
#include "platform/linux/vscreen/picture.h"

namespace quillmere::vscreen {

struct EncoderSettings {
  int w = 0, h = 0;   // even
  int fps = 60;
  int kbps = 0;       // 0: the encoder's own
  int key_every = 0;  // frames between key frames; 0: the encoder's own
  int threads = 0;    // 0: host::video::EncoderThreads for the picture's size
  bool hevc = false;
  host::video::SoftwareTuning tuning = host::video::kLiveTuning;  // H.264's
};

class PictureEncoder {
 public:
  virtual ~PictureEncoder() = default;
  // The picture the next Encode takes; draw into it first.
  virtual Planes Picture() = 0;
  // Encodes the picture as frame number pts (in 1/fps units): one access unit
  // in Annex B form, empty when the encoder gave nothing for it yet.
  virtual base::Result<base::Bytes> Encode(int64_t pts, bool key) = 0;
  // Takes effect from the next picture.
  virtual void SetBitrate(int kbps) = 0;
};

// Fails with host::screen::ErrNoVideo when this system lacks the codec's encoder.
base::Result<std::unique_ptr<PictureEncoder>> OpenEncoder(const EncoderSettings& settings);

// Whether an encoder of a opens as one of b would: all the same but the rate,
// which a running H.264 encoder takes in place.
bool OpensAlike(const EncoderSettings& a, const EncoderSettings& b);

// An encoder opened ahead of the stream that will likely ask for it, so its
// first picture does not wait for the libraries to load and the encoder to
// start. It is freed when no stream took it in time: nobody watching costs
// nothing but the libraries, which stay loaded once a stream has run anyway.
// Only the open takes a thread; the keep is a timer on the shared loop.
class SpareEncoder {
 public:
  explicit SpareEncoder(base::Duration keep) : keep_(keep) {}
  // Frees the spare; waits for an open under way to end.
  ~SpareEncoder();
  SpareEncoder(const SpareEncoder&) = delete;
  SpareEncoder& operator=(const SpareEncoder&) = delete;

  // Opens one of these settings on a task of its own and returns at once;
  // nothing when one alike is held or opening. One of other settings is let go.
  void Prepare(const EncoderSettings& settings);
  // The spare when it opens alike (waiting for it to finish opening, its
  // rate set to these settings'), else a new encoder; the spare is gone
  // either way.
  base::Result<std::unique_ptr<PictureEncoder>> Open(const EncoderSettings& settings);
  // Whether a spare is held or opening.
  bool Held();

 private:
  struct Spare;
  using Opened = std::optional<base::Result<std::unique_ptr<PictureEncoder>>>;
  void OpenSpare(const std::shared_ptr<Spare>& spare);
  void Expire(const std::shared_ptr<Spare>& spare);
  // Ends the current spare and hands back its encoder, if any, to be freed outside the lock.
  Opened LetGoLocked();

  const base::Duration keep_;
  std::mutex mu_;
  std::condition_variable opened_;
  std::shared_ptr<Spare> current_;
  base::Lifetime life_;    // the keeps' timers
  base::TaskGroup opens_;  // last: its tasks use the fields above
};

}  // namespace quillmere::vscreen
