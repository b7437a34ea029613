#include "platform/linux/linuxscreen/frames_linux.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "core/base/log.h"
#include "host/video/annexb.h"
#include "platform/linux/linuxscreen/capture_linux.h"
#include "platform/linux/linuxscreen/convert.h"
#include "platform/linux/linuxscreen/pointer_linux.h"
#include "platform/linux/vscreen/libav_linux.h"
#include "platform/linux/vscreen/picture.h"

namespace quillmere::linuxscreen {

namespace {

constexpr int kConvertThreads = 4;

// Where red, green and blue sit in the stream's pixels, for the formats our own conversion takes.
std::optional<ByteOrder> Order(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA: return ByteOrder{.r = 2, .g = 1, .b = 0};
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA: return ByteOrder{.r = 0, .g = 1, .b = 2};
    case AV_PIX_FMT_0RGB: return ByteOrder{.r = 1, .g = 2, .b = 3};
    case AV_PIX_FMT_0BGR: return ByteOrder{.r = 3, .g = 2, .b = 1};
    default: return std::nullopt;
  }
}

// Converts (and scales) the picture into the encoder's planes through the
// colour conversion library, on slices of its own threads; its context is
// made again when the picture's shape changes. False: the stream ends.
bool Scale(const vscreen::Libav& av, SwsContext*& sws, std::array<int, 5>& sws_shape, AVFrame* src_frame,
           AVFrame* dst_frame, const uint8_t* pixels, int w, int h, int stride, AVPixelFormat format,
           host::screen::Pixels picture, const vscreen::Planes& planes) {
  const std::array<int, 5> shape{w, h, int(format), picture.w, picture.h};
  if (sws == nullptr || shape != sws_shape) {
    av.sws_freeContext(sws);
    sws = av.sws_alloc_context();
    if (sws != nullptr) {
      av.av_opt_set_int(sws, "srcw", w, 0);
      av.av_opt_set_int(sws, "srch", h, 0);
      av.av_opt_set_int(sws, "src_format", format, 0);
      av.av_opt_set_int(sws, "dstw", picture.w, 0);
      av.av_opt_set_int(sws, "dsth", picture.h, 0);
      av.av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
      av.av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
      av.av_opt_set_int(sws, "threads", kConvertThreads, 0);
      if (av.sws_init_context(sws, nullptr, nullptr) < 0) {
        av.sws_freeContext(sws);
        sws = nullptr;
      }
    }
    sws_shape = shape;
  }
  if (sws == nullptr) {
    base::Log("linuxscreen: no colour conversion for the stream; it ends");
    return false;
  }
  src_frame->data[0] = const_cast<uint8_t*>(pixels);
  src_frame->linesize[0] = stride;
  src_frame->width = w;
  src_frame->height = h;
  src_frame->format = format;
  dst_frame->data[0] = planes.y;
  dst_frame->data[1] = planes.u;
  dst_frame->data[2] = planes.v;
  dst_frame->linesize[0] = planes.stride_y;
  dst_frame->linesize[1] = planes.stride_u;
  dst_frame->linesize[2] = planes.stride_v;
  dst_frame->width = picture.w;
  dst_frame->height = picture.h;
  dst_frame->format = AV_PIX_FMT_YUV420P;
  // A frame without a buffer gets one of its own from the conversion, which
  // would then draw there and not into the encoder's picture: the first
  // picture of every stream came out black. This one only marks the planes
  // as given.
  if (dst_frame->buf[0] == nullptr) {
    static uint8_t mark;
    dst_frame->buf[0] = av.av_buffer_create(&mark, 1, [](void*, uint8_t*) {}, nullptr, 0);
    if (dst_frame->buf[0] == nullptr) {
      base::Log("linuxscreen: no memory for the colour conversion; the stream ends");
      return false;
    }
  }
  if (int rc = av.sws_scale_frame(sws, dst_frame, src_frame); rc < 0) {
    base::Logf("linuxscreen: colour conversion failed (%d); the stream ends", rc);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The newest picture of the cast, converted into the encoder's planes and encoded.
class DesktopPictures final : public host::screen::PictureSource {
 public:
  DesktopPictures(std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan, std::shared_ptr<Slot> slot,
                  Capture* capture)
      : coder_(std::move(coder)),
        plan_(plan),
        slot_(std::move(slot)),
        capture_(capture),
        picture_{plan.enc.w, plan.enc.h},
        units_(plan.enc.hevc),
        kbps_(plan.enc.kbps) {}

  base::Status Begin(const base::Context& stop) override {
    stop_ = stop;
    // The conversion's libraries open with the encoder's, at the first stream.
    auto loaded = vscreen::LoadLibav();
    if (!loaded) {
      base::Logf("linuxscreen: %v; the stream ends", loaded.error());
      return base::Fail(loaded.error());
    }
    av_ = *loaded;
    src_frame_ = av_->av_frame_alloc();
    dst_frame_ = av_->av_frame_alloc();
    std::lock_guard lock(slot_->mu);
    delivered_ = slot_->counts.delivered;  // what is in the slot now is the stream's first picture
    return base::Ok();
  }

  // Pictures come when the screen changed.
  host::screen::Seen Wait(base::Clock::time_point, base::Clock::time_point until) override {
    std::unique_lock lock(slot_->mu);
    const auto now = base::Clock::now();
    const base::Duration wait = until == base::Clock::time_point::max() ? base::Duration::max()
                                : until > now                           ? base::Duration(until - now)
                                                                        : base::Duration(0);
    stop_.WaitFor(slot_->cv, lock, wait, [&] { return slot_->broken || woken_ || slot_->counts.delivered != delivered_; });
    woken_ = false;
    if (slot_->broken) return {.end = true};
    const bool fresh = slot_->counts.delivered != delivered_;
    delivered_ = slot_->counts.delivered;
    return {.fresh = fresh, .ready = slot_->HasPictureLocked()};
  }

  void Wake() override {
    std::lock_guard lock(slot_->mu);
    woken_ = true;
    slot_->cv.notify_all();
  }

  void SetBitrate(int kbps) override {
    kbps_ = kbps;
    if (coder_) coder_->SetBitrate(kbps);
  }

  host::screen::Made Make(const host::screen::Ask& ask) override {
    const auto t0 = base::Clock::now();
    // The picture is read in the stream's own buffer, which the slot holds until Done.
    bool again = false;  // the last picture again (a key frame while nothing changed)
    std::optional<Picture> pic;
    {
      std::lock_guard lock(slot_->mu);
      pic = slot_->TakeLocked(again);
    }
    struct Done {
      Slot* slot;
      bool on;
      void operator()() {
        if (!std::exchange(on, false)) return;
        std::lock_guard lock(slot->mu);
        slot->DoneLocked();
      }
      ~Done() { (*this)(); }
    } done{slot_.get(), pic.has_value()};
    if (!pic || pic->w < 2 || pic->h < 2) return {};
    const int w = pic->w, h = pic->h;
    const auto format = AVPixelFormat(pic->format);
    const host::screen::Pixels fit = vscreen::FitPixels(w & ~1, h & ~1, plan_.max_pixels);
    bool key = ask.key;
    if (!coder_ || fit != picture_) {
      vscreen::EncoderSettings settings = plan_.enc;
      settings.w = fit.w;
      settings.h = fit.h;
      settings.kbps = kbps_;
      auto opened = vscreen::OpenEncoder(settings);
      if (!opened) {
        base::Logf("linuxscreen: %v; the stream ends", opened.error());
        return {.end = true};
      }
      coder_ = std::move(*opened);
      picture_ = fit;
      key = true;
    }
    const vscreen::Planes planes = coder_->Picture();
    if (planes.y == nullptr) return {.end = true};
    // At the same size the picture converts in one pass of our own; scaled, through the library.
    if (const auto order = Order(format); order && picture_.w == w && picture_.h == h) {
      ToI420(planes, pic->data, pic->stride, *order);
    } else if (!Scale(*av_, sws_, sws_shape_, src_frame_, dst_frame_, pic->data, w, h, pic->stride, format, picture_,
                      planes)) {
      return {.end = true};
    }
    done();
    if (plan_.pointer) {
      std::lock_guard lock(slot_->mu);
      if (slot_->pointer_seen) DrawPointer(planes, int(slot_->px * picture_.w / w), int(slot_->py * picture_.h / h));
    }
    const auto t1 = base::Clock::now();
    auto unit = coder_->Encode(ask.pts, key);
    const auto t2 = base::Clock::now();
    if (!unit) {
      if (!stop_.Done()) base::Logf("linuxscreen: %v; the stream ends", unit.error());
      return {.end = true};
    }
    host::screen::Made made;
    if (!again) made.got = pic->at;
    if (auto frame = units_.Next(*unit)) {
      frame->w = picture_.w;
      frame->h = picture_.h;
      frame->times.convert = t1 - t0;
      frame->times.encode = t2 - t1;
      made.frames.push_back(std::move(*frame));
    }
    return made;
  }

  // The cast pauses until the next stream starts it.
  void End() override {
    if (av_ != nullptr) {
      av_->sws_freeContext(sws_);
      // The frames only pointed at buffers of others.
      for (AVFrame* f : {src_frame_, dst_frame_}) {
        if (f != nullptr) std::fill(std::begin(f->data), std::end(f->data), nullptr);
      }
      av_->av_frame_free(&src_frame_);
      av_->av_frame_free(&dst_frame_);
    }
    capture_->SetActive(false);
  }

 private:
  std::unique_ptr<vscreen::PictureEncoder> coder_;
  const StreamPlan plan_;
  const std::shared_ptr<Slot> slot_;
  Capture* const capture_;
  base::Context stop_ = base::Context::Background();
  const vscreen::Libav* av_ = nullptr;
  host::screen::Pixels picture_;
  SwsContext* sws_ = nullptr;
  std::array<int, 5> sws_shape_{};
  AVFrame* src_frame_ = nullptr;
  AVFrame* dst_frame_ = nullptr;
  host::video::AnnexBStream units_;
  int kbps_;
  uint64_t delivered_ = 0;  // the slot's deliveries seen; under the slot's lock
  bool woken_ = false;      // under the slot's lock
};

}  // namespace

std::shared_ptr<host::screen::PictureSource> Pictures(std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan,
                                                      std::shared_ptr<Slot> slot, Capture* capture) {
  return std::make_shared<DesktopPictures>(std::move(coder), plan, std::move(slot), capture);
}

}  // namespace quillmere::linuxscreen
