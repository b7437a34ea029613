#pragma once
// The Media Foundation encoder driver: sets a transform up for low-delay
// H.264 or H.265, feeds it NV12 pictures from memory or the graphics card,
// drives synchronous transforms by plain calls and asynchronous ones by
// polling their events, and turns the output into the video contract's frames.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "host/video/video.h"
#include "platform/windows/winscreen/transform.h"

namespace quillmere::winscreen {

struct EncoderSpec {
  int w = 0, h = 0;  // even
  int fps = 60;      // never 0
  int kbps = 0;
  int key_every = 1;
  bool hevc = false;
  bool operator==(const EncoderSpec&) const = default;
};

// How long an asynchronous transform is waited for.
struct DriverWaits {
  std::chrono::nanoseconds need_input = std::chrono::seconds(2);
  std::chrono::nanoseconds output = std::chrono::milliseconds(500);
  std::chrono::nanoseconds late_output = std::chrono::milliseconds(30);  // once it was late twice
  std::chrono::nanoseconds poll = std::chrono::microseconds(200);
};

// What one picture gave: the outputs, and the failure that stopped it (the
// outputs collected before a failure are kept).
struct Encoded {
  std::vector<base::Bytes> outputs{};
  std::optional<base::Error> error{};
};

class VideoEncoder {
 public:
  static constexpr const char* kSoftwareName = "Microsoft's H.264 encoder (software)";

  // Microsoft's H.264 encoder, created directly: always H.264, from memory.
  static base::Result<std::unique_ptr<VideoEncoder>> NewSoftware(Media& media, EncoderSpec spec,
                                                                 DriverWaits waits = {});
  // An enumerated encoder; with a device manager it takes pictures from the
  // graphics card. On success the entry is marked taken.
  static base::Result<std::unique_ptr<VideoEncoder>> NewFound(Found& found, void* manager, EncoderSpec spec,
                                                              DriverWaits waits = {});
  ~VideoEncoder();

  Encoded Encode(std::span<const uint8_t> nv12, bool key);
  Encoded EncodeTexture(void* texture, bool key);
  // An output as a frame; nothing when it holds no picture.
  std::optional<host::video::Frame> Frame(const base::Bytes& output);
  // A new ceiling; whether the transform took the mean rate.
  bool SetRate(int kbps);
  void Close();

  const std::string& name() const { return name_; }
  bool hardware() const { return hardware_; }
  const EncoderSpec& spec() const { return spec_; }
  int64_t frames() const { return frames_; }

 private:
  VideoEncoder(std::unique_ptr<Transform> t, EncoderSpec spec, std::string name, bool hardware, DriverWaits waits)
      : transform_(std::move(t)), spec_(spec), name_(std::move(name)), hardware_(hardware), waits_(waits) {}
  base::Status SetUp(void* manager);
  Encoded Feed(mf::Sample sample, bool key);
  Encoded FeedAsync(const mf::Sample& sample);
  base::Status Poll();
  base::Status Collect(std::vector<base::Bytes>& outs);
  base::Status Drain(std::vector<base::Bytes>& outs);
  base::Result<std::optional<base::Bytes>> OutputOnce(bool second);

  std::unique_ptr<Transform> transform_;
  EncoderSpec spec_;
  std::string name_;
  bool hardware_ = false;
  DriverWaits waits_;
  bool codec_ = false;
  bool async_ = false;
  mf::StreamInfo out_{};
  base::Bytes header_{};
  int64_t frames_ = 0;
  int wants_ = 0, has_ = 0, inside_ = 0, late_ = 0;
  bool closed_ = false;
};

// Releases the activations of a list but the kept one and those taken.
void FreeFound(std::vector<Found>& list, const Activation* keep = nullptr);

}  // namespace quillmere::winscreen
