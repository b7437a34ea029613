#pragma once
// The contract between a screen that encodes pictures and the host that sends
// them to the watching phone: encoded frames, the options a new encoder gets,
// and the running encoder with its frame and need-key channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "host/video/channel.h"

namespace quillmere::host::video {

// How long one picture spent in each stage.
struct Times {
  std::chrono::nanoseconds capture{0};  // taking the picture from the display
  std::chrono::nanoseconds convert{0};  // colour conversion and scaling
  std::chrono::nanoseconds wait{0};     // waiting for the encoder
  std::chrono::nanoseconds encode{0};   // encoding
};

// One encoded picture.
struct Frame {
  // NAL units behind 4-byte start codes, without parameter sets or dropped units.
  base::Bytes data{};
  // The access unit's parameter sets behind 4-byte start codes; filled on every key frame.
  base::Bytes params{};
  bool key = false;
  // The picture's time on the monotonic clock; the host sends it relative to its start.
  base::Clock::time_point at{};
  bool hevc = false;
  // The encoded size in pixels; 0 when the screen does not say.
  int w = 0;
  int h = 0;
  video::Times times{};
};

// What the host asks of a new encoder.
struct Options {
  uint32_t node = 0;
  int bitrate_kbps = 0;
  int key_every = 0;  // frames between forced key frames
  int threads = 0;    // 0: EncoderThreads for the picture's size
  std::vector<std::string> env{};
  int fps = 0;  // 0 leaves the choice to the screen
  bool hevc = false;
  bool pointer = false;
  int max_pixels = 0;       // 0 is no limit
  int max_pixels_h264 = 0;  // 0 or less means max_pixels

  // The pixel limit of an H.264 picture.
  int H264Pixels() const { return max_pixels_h264 > 0 ? max_pixels_h264 : max_pixels; }
};

// The encoder threads for a live picture of w×h: more slice threads than a
// picture of that size can use only add hand-offs to every frame (at 1080p,
// fourteen threads encode slower than one), so the count grows with the size
// and stays below the processors, leaving one for the rest of the host.
int EncoderThreads(int w, int h, bool hevc, int processors);

// The empty value of the need-key channel.
struct Signal {};

// An encoder that runs as a program of its own.
class Child {
 public:
  virtual ~Child() = default;
  virtual void Kill() = 0;
};

// What the screen supplies to control its stream; each may be absent.
struct Controls {
  std::function<void()> halt{};         // stops the stream
  std::function<void()> key{};          // makes the next picture a key frame
  std::function<void(int kbps)> rate{}; // changes the bit rate
  std::shared_ptr<video::Child> child{};  // killed by Stop when there is no halt
};

// One running encoder. The screen's stream task writes Frames (and closes it
// when the stream ends); the host's pump reads it until it calls Stop.
class Encoder {
 public:
  static constexpr size_t kFramesRoom = 2;

  explicit Encoder(Controls controls = {}, size_t frames_room = kFramesRoom);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Channel<Frame>& Frames() { return frames_; }
  // A signal means the stream can give a decodable picture again only by being started afresh.
  Channel<Signal>& NeedKey() { return need_key_; }

  // The first call sets Stopped and halts the stream (or kills its child); later calls do nothing.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // False, changing nothing, when the screen gave no way to do it.
  bool ForceKey();
  bool SetBitrate(int kbps);
  // Marks whether the host is sending a frame of this stream.
  void Sending(bool on) { sending_.store(on); }
  // Back-pressure for the stream task: the host is sending or a frame waits.
  bool Busy() const { return sending_.load() || frames_.Size() > 0; }

  // What the host's pump waits for: the first of a need-key signal, a frame,
  // the end of Frames, ctx being done, or the timeout.
  struct Next {
    enum Kind { kFrame, kClosed, kNeedKey, kTimeout, kDone } kind;
    Frame frame;  // with kFrame
  };
  Next Wait(const base::Context& ctx, base::Duration timeout = base::Duration::max());

 private:
  Controls controls_;
  std::shared_ptr<Bell> bell_;
  Channel<Frame> frames_;
  Channel<Signal> need_key_;
  std::once_flag stop_once_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> sending_{false};
};

}  // namespace quillmere::host::video
