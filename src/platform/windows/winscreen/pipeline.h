#pragma once
// One chain from the shown display to encoded bytes: a capture source, an
// optional conversion on the graphics card, and one encoder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "host/video/video.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/encoder.h"
#include "platform/windows/winscreen/pointer.h"
#include "platform/windows/winscreen/source.h"
#include "platform/windows/winscreen/system.h"

namespace quillmere::winscreen {

// The processor path's divisor from the captured to the encoded size.
int ShrinkFor(int sw, int sh, int cap, int halvings);
// The processor path's pixel cap: the H.264 cap in 1..4,096,000, else 4,096,000.
int ProcessorCap(const host::video::Options& options);

class Pipeline {
 public:
  static base::Result<std::unique_ptr<Pipeline>> New(System& sys, bool use_card, bool allow_duplication,
                                                     int halvings, const Monitor& monitor,
                                                     const host::video::Options& options, const DriverWaits& waits = {});
  ~Pipeline() { Close(); }

  struct Made {
    std::vector<base::Bytes> outputs{};
    Duration convert{0}, encode{0};
    std::optional<base::Error> error{};
    bool source_failure = false;  // the error came from the source's pixels
  };
  // One encoded picture; same: unchanged since the last call.
  Made Frame(bool key, bool same, const PointerWatch& pointer);
  void SetRate(int kbps);
  std::string String() const;
  // (Desktop Duplication gave a picture, it is not to be had here at all).
  std::pair<bool, bool> Probe(Duration within);
  base::Status Reopen();
  base::Status OnDesktop();
  void Close();

  Source* source() const { return src_.get(); }
  VideoEncoder* encoder() const { return enc_.get(); }
  bool duplication() const { return g_ != nullptr; }
  bool hardware() const { return enc_ && enc_->hardware(); }
  int fps() const { return fps_; }
  bool pointer() const { return pointer_; }
  bool stand_in() const { return stand_in_; }
  void set_stand_in(bool v) { stand_in_ = v; }
  int w() const { return w_; }
  int h() const { return h_; }
  int shrink() const { return shrink_; }
  const EncoderSpec& spec() const { return spec_; }

 private:
  Pipeline(System& sys, const Monitor& m, const DriverWaits& waits) : sys_(sys), mon_(m), waits_(waits) {}
  base::Status OpenSource(bool allow_duplication);
  base::Result<std::pair<std::unique_ptr<Graphics>, std::unique_ptr<Source>>> Duplicate();
  base::Status OpenHardware(const host::video::Options& options);
  void CloseHardware();

  System& sys_;
  Monitor mon_;
  DriverWaits waits_;
  int sw_ = 0, sh_ = 0, w_ = 0, h_ = 0, fps_ = 60;
  EncoderSpec spec_{};
  std::unique_ptr<Graphics> g_;
  std::unique_ptr<Source> src_;
  std::unique_ptr<VideoEncoder> enc_;
  std::unique_ptr<Converter> conv_;
  std::shared_ptr<void> manager_;
  base::Bytes nv12_;
  int shrink_ = 1;
  bool pointer_ = false;
  bool stand_in_ = false;
};

}  // namespace quillmere::winscreen
