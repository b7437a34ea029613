#pragma once
// What the encoder driver asks of a Media Foundation transform and of Media
// Foundation itself: the few calls it makes, with plain values in place of
// the COM types, so the driver runs against a substitute where Windows is
// not. The Windows forms are in mf_windows.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "platform/windows/winscreen/errors.h"

namespace quillmere::winscreen {

namespace mf {
constexpr HResult kOk = 0;
constexpr HResult kNotAccepting = Code(0xC00D36B5);       // MF_E_NOTACCEPTING
constexpr HResult kNeedMoreInput = Code(0xC00D6D72);      // MF_E_TRANSFORM_NEED_MORE_INPUT
constexpr HResult kStreamChange = Code(0xC00D6D61);       // MF_E_TRANSFORM_STREAM_CHANGE
constexpr HResult kNoEvents = Code(0xC00D3E80);           // MF_E_NO_EVENTS_AVAILABLE
constexpr HResult kClassNotRegistered = Code(0x80040154);  // REGDB_E_CLASSNOTREG
constexpr HResult kInvalidArg = Code(0x80070057);
constexpr HResult kNotImpl = Code(0x80004001);

constexpr uint32_t kBeginStreaming = 0x10000000;
constexpr uint32_t kStartOfStream = 0x10000003;
constexpr uint32_t kEndStreaming = 0x10000001;
constexpr uint32_t kFlush = 0;

constexpr uint32_t kNeedInput = 601;   // METransformNeedInput
constexpr uint32_t kHaveOutput = 602;  // METransformHaveOutput
constexpr uint32_t kError = 1;         // MEError

// Output stream flags: the transform provides (or can provide) its own samples.
constexpr uint32_t kProvidesSamples = 0x100;
constexpr uint32_t kCanProvideSamples = 0x200;

// The codec settings the driver changes (CODECAPI_*).
enum class Setting {
  kRateControlMode,
  kMeanBitRate,
  kMaxBitRate,
  kLowLatency,  // a boolean
  kBPictureCount,
  kGopSize,
  kQualityVsSpeed,
  kForceKeyFrame,
};
constexpr uint32_t kLowDelayVbr = 4, kPeakConstrainedVbr = 1, kCbr = 0;

enum class Subtype { kH264, kHevc, kNv12 };

// A video media type as the driver sets it; 0 leaves a value unset.
struct MediaType {
  Subtype subtype = Subtype::kH264;
  int w = 0, h = 0, fps = 0;
  int kbps = 0;     // MF_MT_AVG_BITRATE
  int profile = 0;  // MF_MT_MPEG2_PROFILE
  bool colour = false;  // limited range, BT.709 matrix, primaries and transfer
};

struct StreamInfo {
  uint32_t flags = 0, size = 0, alignment = 0;
};

// A picture handed in: NV12 bytes, or an NV12 texture on the graphics card.
struct Sample {
  std::span<const uint8_t> bytes{};
  void* texture = nullptr;
  size_t length = 0;  // of a texture's picture
  int64_t time = 0, duration = 0;  // 100 ns units
};

// What one ProcessOutput answered.
struct Output {
  HResult hr = kOk;
  bool sample = false;  // a sample came back
  base::Bytes bytes{};  // its contiguous bytes
};

struct Event {
  uint32_t type = 0;
  HResult status = kOk;
};
}  // namespace mf

// One transform (an IMFTransform with its attribute store, codec settings and event queue).
class Transform {
 public:
  virtual ~Transform() = default;

  // The attribute store: absent means a synchronous transform with no attributes.
  virtual bool HasAttributes() = 0;
  virtual bool Async() = 0;  // MF_TRANSFORM_ASYNC
  virtual void UnlockAsync() = 0;
  // Takes the event queue; a failure when it has none.
  virtual base::Status TakeEvents() = 0;
  virtual void SetLowLatency() = 0;
  virtual bool D3D11Aware() = 0;

  virtual HResult SetD3DManager(void* manager) = 0;
  // Takes the codec-settings interface; false when there is none.
  virtual bool TakeCodec() = 0;
  virtual HResult SetValue(mf::Setting setting, uint32_t value) = 0;

  // Failures of making the type itself come as steps; the HRESULT is SetOutputType's.
  virtual base::Result<HResult> SetOutputType(const mf::MediaType& type) = 0;
  virtual base::Result<HResult> SetInputType(const mf::MediaType& type) = 0;
  // GetOutputAvailableType(0, 0) set as the output type; results ignored.
  virtual void TakeFirstOutputType() = 0;
  virtual HResult OutputStreamInfo(mf::StreamInfo* info) = 0;
  // MF_MT_MPEG_SEQUENCE_HEADER of the current output type; empty when missing.
  virtual base::Bytes SequenceHeader() = 0;
  virtual HResult ProcessMessage(uint32_t message, void* param = nullptr) = 0;
  // Making the sample fails as a step; the HRESULT is ProcessInput's.
  virtual base::Result<HResult> ProcessInput(const mf::Sample& sample) = 0;
  // alloc > 0: the driver provides an empty sample of that many bytes.
  virtual base::Result<mf::Output> ProcessOutput(size_t alloc) = 0;
  // One event without waiting; kNoEvents when there is none.
  virtual HResult GetEvent(mf::Event* event) = 0;
  // Releases the transform; ShutdownObject on the activation object it came from.
  virtual void Shutdown() = 0;
};

// One enumerated encoder; its activation stays with the list until taken.
class Activation {
 public:
  virtual ~Activation() = default;
  // ActivateObject for IMFTransform.
  virtual base::Result<std::unique_ptr<Transform>> Activate() = 0;
};
struct Found {
  std::shared_ptr<Activation> activate{};
  std::string name{};
  std::string vendor{};  // upper case; empty when it has none
  bool taken = false;
};

// Media Foundation: start-up, encoder lists and the software encoder's creation.
class Media {
 public:
  virtual ~Media() = default;
  // Loads and starts it; the result stops it.
  virtual base::Result<std::function<void()>> Start() = 0;
  virtual std::vector<Found> Find(bool hevc, bool hardware) = 0;
  // CoCreateInstance of Microsoft's H.264 encoder; the failure carries its HRESULT.
  virtual base::Result<std::unique_ptr<Transform>> CreateSoftware() = 0;
  // A device manager over the capture's Direct3D device (opaque), released by its deleter.
  virtual base::Result<std::shared_ptr<void>> DeviceManager(void* device) = 0;
};

}  // namespace quillmere::winscreen
