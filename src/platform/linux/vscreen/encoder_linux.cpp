// H.264 through libavcodec's libx264 encoder and HEVC through its libx265,
// tuned for a live picture: no B-frames, no look-ahead, parameter sets
// repeated on every key frame; libx264's tuning comes from host::video::kLiveTuning.

#include "platform/linux/vscreen/encoder.h"

#include <mutex>
#include <thread>

#include "core/base/format.h"
#include "core/base/log.h"
#include "host/screen/screen.h"
#include "host/video/video.h"
#include "platform/linux/vscreen/libav_linux.h"

namespace quillmere::vscreen {
namespace {

std::string AvError(const Libav& av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, text, sizeof text);
  return text;
}

// The library's own messages go to the process log, errors only.
void LogFromLibrary(void* /*avcl*/, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  vsnprintf(line, sizeof line, fmt, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) base::Logf("vscreen: libavcodec: %s", text);
}

class LibavEncoder final : public PictureEncoder {
 public:
  explicit LibavEncoder(const Libav& av) : av_(&av) {}
  ~LibavEncoder() override {
    Drain();
    av_->av_packet_free(&packet_);
    av_->av_frame_free(&frame_);
    av_->avcodec_free_context(&ctx_);
  }

  base::Status Open(const EncoderSettings& s) {
    static std::once_flag logging;
    std::call_once(logging, [this] { av_->av_log_set_callback(LogFromLibrary); });
    settings_ = s;
    name_ = s.hevc ? "HEVC" : "H.264";
    if (base::Status st = OpenCodec(); !st) return st;
    frame_ = av_->av_frame_alloc();
    packet_ = av_->av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) return base::Failf("%s encoder: out of memory", name_);
    frame_->format = ctx_->pix_fmt;
    frame_->width = s.w;
    frame_->height = s.h;
    if (int r = av_->av_frame_get_buffer(frame_, 0); r < 0) return base::Failf("%s encoder picture: %s", name_, AvError(*av_, r));
    return base::Ok();
  }

  // The codec context alone, so a changed rate can start it afresh where the
  // library cannot change it in place.
  base::Status OpenCodec() {
    const EncoderSettings& s = settings_;
    // Left to itself the library takes a thread a processor, which costs more
    // than it gains on a desktop picture: every screen gets the same rule.
    const int threads = s.threads > 0 ? s.threads
                                      : host::video::EncoderThreads(s.w, s.h, s.hevc, int(std::thread::hardware_concurrency()));
    const AVCodec* codec = av_->avcodec_find_encoder_by_name(s.hevc ? "libx265" : "libx264");
    if (codec == nullptr) return base::Fail(host::screen::ErrNoVideo());
    Drain();
    av_->avcodec_free_context(&ctx_);
    ctx_ = av_->avcodec_alloc_context3(codec);
    if (ctx_ == nullptr) return base::Failf("%s encoder: out of memory", name_);

    ctx_->width = s.w;
    ctx_->height = s.h;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, s.fps};
    ctx_->framerate = AVRational{s.fps, 1};
    ctx_->max_b_frames = 0;
    ctx_->gop_size = s.key_every > 0 ? s.key_every : -1;
    ctx_->thread_count = threads;
    ApplyRate(s.kbps);

    AVDictionary* opts = nullptr;
    av_->av_dict_set(&opts, "preset", s.hevc ? "ultrafast" : s.tuning.preset.c_str(), 0);
    av_->av_dict_set(&opts, "tune", "zerolatency", 0);
    av_->av_dict_set(&opts, "forced-idr", "1", 0);
    if (!s.hevc) {
      av_->av_dict_set(&opts, "x264-params", host::video::X264Params(s.tuning).c_str(), 0);
    } else {
      // Quiet, and no frame held back for the look-ahead.
      std::string params = "log-level=error:rc-lookahead=0:bframes=0";
      params += base::Sprintf(":pools=%d", threads);  // its thread pool, as libx264's threads
      av_->av_dict_set(&opts, "x265-params", params.c_str(), 0);
    }
    const int rc = av_->avcodec_open2(ctx_, codec, &opts);
    av_->av_dict_free(&opts);
    if (rc < 0) return base::Failf("starting the %s encoder at %dx%d: %s", name_, s.w, s.h, AvError(*av_, rc));
    return base::Ok();
  }

  Planes Picture() override {
    if (av_->av_frame_make_writable(frame_) < 0) return {};
    return Planes{frame_->data[0], frame_->data[1], frame_->data[2], frame_->linesize[0],
                  frame_->linesize[1], frame_->linesize[2], frame_->width, frame_->height};
  }

  base::Result<base::Bytes> Encode(int64_t pts, bool key) override {
    if (pending_kbps_ != applied_kbps_) {
      if (settings_.hevc) {
        // libx265 takes no new rate while it runs: start it afresh, which begins with a key frame.
        settings_.kbps = pending_kbps_;
        if (base::Status st = OpenCodec(); !st) return base::Fail(st.error());
      } else {
        ApplyRate(pending_kbps_);
      }
    }
    frame_->pts = pts;
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (int rc = av_->avcodec_send_frame(ctx_, frame_); rc < 0) return base::Failf("%s encoding: %s", name_, AvError(*av_, rc));
    base::Bytes out;
    for (;;) {
      const int rc = av_->avcodec_receive_packet(ctx_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return base::Failf("%s encoding: %s", name_, AvError(*av_, rc));
      out.insert(out.end(), packet_->data, packet_->data + packet_->size);
      av_->av_packet_unref(packet_);
    }
    return out;
  }

  void SetBitrate(int kbps) override { pending_kbps_ = kbps; }

  // libx265 frees its frame encoders' filters only once it was flushed.
  void Drain() {
    if (ctx_ == nullptr || packet_ == nullptr || !av_->avcodec_is_open(ctx_)) return;
    if (av_->avcodec_send_frame(ctx_, nullptr) < 0) return;
    while (av_->avcodec_receive_packet(ctx_, packet_) >= 0) av_->av_packet_unref(packet_);
  }

 private:
  // A capped rate with a buffer of half a second keeps a burst from lagging
  // the picture; the encoder picks a changed rate up before its next picture.
  void ApplyRate(int kbps) {
    applied_kbps_ = pending_kbps_ = kbps;
    if (kbps <= 0) return;
    const int64_t bps = int64_t(kbps) * 1000;
    ctx_->bit_rate = bps;
    ctx_->rc_max_rate = bps;
    ctx_->rc_buffer_size = int(std::min<int64_t>(bps / 2, INT32_MAX));
  }

  const Libav* av_;
  EncoderSettings settings_;
  const char* name_ = "H.264";
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int applied_kbps_ = 0;
  int pending_kbps_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<PictureEncoder>> OpenEncoder(const EncoderSettings& settings) {
  auto av = LoadLibav();
  if (!av) return base::Fail(av.error());
  auto enc = std::make_unique<LibavEncoder>(**av);
  if (auto st = enc->Open(settings); !st) return base::Fail(st.error());
  return std::unique_ptr<PictureEncoder>(std::move(enc));
}

}  // namespace quillmere::vscreen
