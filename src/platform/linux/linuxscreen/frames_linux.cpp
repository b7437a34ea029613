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

void RunStream(std::shared_ptr<host::video::Encoder> enc, std::shared_ptr<vscreen::StreamControls> ctl,
               std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan, std::shared_ptr<Slot> slot,
               Capture* capture) {
  struct Pause {
    Capture* capture;
    ~Pause() { capture->SetActive(false); }
  } pause{capture};
  // The conversion's libraries open with the encoder's, at the first stream.
  auto loaded = vscreen::LoadLibav();
  if (!loaded) {
    base::Logf("linuxscreen: %v; the stream ends", loaded.error());
    enc->Frames().Close();
    return;
  }
  const vscreen::Libav& av = **loaded;
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(1)) / plan.enc.fps;
  const auto start = base::Clock::now();
  host::screen::Pixels picture{plan.enc.w, plan.enc.h};
  SwsContext* sws = nullptr;
  std::array<int, 5> sws_shape{};
  AVFrame* src_frame = av.av_frame_alloc();
  AVFrame* dst_frame = av.av_frame_alloc();
  host::video::AnnexBStream units(plan.enc.hevc);
  int64_t last_pts = -1;
  int kbps = plan.enc.kbps;
  auto next = start;
  for (;;) {
    {
      std::unique_lock lock(slot->mu);
      const bool got = ctl->stop.WaitFor(slot->cv, lock, std::chrono::milliseconds(50), [&] {
        return slot->broken || slot->PendingLocked() || (ctl->key.load() && slot->HasPictureLocked());
      });
      if (ctl->stop.Done() || slot->broken) break;
      if (!got) continue;
    }
    // Frames come no faster than the rate asked, and none while the host is still sending.
    if (!ctl->stop.SleepFor(next - base::Clock::now())) break;
    while (enc->Busy()) {
      if (!ctl->stop.SleepFor(std::chrono::milliseconds(1))) break;
    }
    if (ctl->stop.Done()) break;
    const auto t0 = base::Clock::now();
    // The picture is read in the stream's own buffer, which the slot holds until Done.
    bool again = false;  // the last picture again (a key frame while nothing changed)
    std::optional<Picture> pic;
    {
      std::lock_guard lock(slot->mu);
      pic = slot->TakeLocked(again);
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
    } done{slot.get(), pic.has_value()};
    if (!pic || pic->w < 2 || pic->h < 2) continue;
    const int w = pic->w, h = pic->h;
    const auto format = AVPixelFormat(pic->format);
    const host::screen::Pixels fit = vscreen::FitPixels(w & ~1, h & ~1, plan.max_pixels);
    if (!coder || fit != picture) {
      vscreen::EncoderSettings settings = plan.enc;
      settings.w = fit.w;
      settings.h = fit.h;
      settings.kbps = kbps;
      auto opened = vscreen::OpenEncoder(settings);
      if (!opened) {
        base::Logf("linuxscreen: %v; the stream ends", opened.error());
        break;
      }
      coder = std::move(*opened);
      picture = fit;
      ctl->key = true;
    }
    if (const int want = ctl->kbps.load(); want != kbps) {
      coder->SetBitrate(want);
      kbps = want;
    }
    const vscreen::Planes planes = coder->Picture();
    if (planes.y == nullptr) break;
    // At the same size the picture converts in one pass of our own; scaled, through the library.
    if (const auto order = Order(format); order && picture.w == w && picture.h == h) {
      ToI420(planes, pic->data, pic->stride, *order);
    } else if (!Scale(av, sws, sws_shape, src_frame, dst_frame, pic->data, w, h, pic->stride, format, picture, planes)) {
      break;
    }
    done();
    if (plan.pointer) {
      std::lock_guard lock(slot->mu);
      if (slot->pointer_seen) DrawPointer(planes, int(slot->px * picture.w / w), int(slot->py * picture.h / h));
    }
    const auto t1 = base::Clock::now();
    const int64_t pts = std::max<int64_t>(last_pts + 1, (t1 - start) / interval);
    last_pts = pts;
    next = start + (pts + 1) * interval;
    auto unit = coder->Encode(pts, ctl->key.exchange(false));
    const auto t2 = base::Clock::now();
    if (!unit) {
      if (!enc->Stopped()) base::Logf("linuxscreen: %v; the stream ends", unit.error());
      break;
    }
    auto frame = units.Next(*unit);
    if (!frame) continue;
    // A picture from before this stream (the last again, or one recorded
    // while no stream ran) is of now: its frames' times start at the stream's.
    const bool fresh = !again && pic->at >= start;
    frame->at = fresh ? pic->at : t0;
    frame->w = picture.w;
    frame->h = picture.h;
    frame->times.wait = fresh ? t0 - pic->at : std::chrono::nanoseconds(0);
    frame->times.convert = t1 - t0;
    frame->times.encode = t2 - t1;
    if (!enc->Frames().Send(std::move(*frame), ctl->stop)) break;
  }
  av.sws_freeContext(sws);
  // The frames only pointed at buffers of others.
  for (AVFrame* f : {src_frame, dst_frame}) {
    if (f != nullptr) std::fill(std::begin(f->data), std::end(f->data), nullptr);
  }
  av.av_frame_free(&src_frame);
  av.av_frame_free(&dst_frame);
  enc->Frames().Close();
}

}  // namespace quillmere::linuxscreen
