#include "platform/windows/winscreen/x264_testing.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace quillmere::winscreen::testing {

struct X264::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t pts = 0;
};

X264::X264(int w, int h, int fps, int kbps, int threads) : s_(std::make_unique<State>()) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return;
  s_->ctx = avcodec_alloc_context3(codec);
  s_->ctx->width = w;
  s_->ctx->height = h;
  s_->ctx->pix_fmt = AV_PIX_FMT_NV12;
  s_->ctx->time_base = AVRational{1, fps};
  s_->ctx->framerate = AVRational{fps, 1};
  s_->ctx->max_b_frames = 0;
  s_->ctx->gop_size = 600;
  s_->ctx->thread_count = threads;
  if (kbps > 0) s_->ctx->bit_rate = int64_t(kbps) * 1000;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  if (avcodec_open2(s_->ctx, codec, &opts) < 0) avcodec_free_context(&s_->ctx);
  av_dict_free(&opts);
  s_->frame = av_frame_alloc();
  s_->packet = av_packet_alloc();
  s_->frame->format = AV_PIX_FMT_NV12;
  s_->frame->width = w;
  s_->frame->height = h;
  av_frame_get_buffer(s_->frame, 0);
}

X264::~X264() {
  av_packet_free(&s_->packet);
  av_frame_free(&s_->frame);
  avcodec_free_context(&s_->ctx);
}

bool X264::ok() const { return s_->ctx != nullptr; }

base::Bytes X264::Encode(std::span<const uint8_t> nv12, bool key) {
  if (s_->ctx == nullptr || av_frame_make_writable(s_->frame) < 0) return {};
  const int w = s_->ctx->width, h = s_->ctx->height;
  if (nv12.size() < size_t(w) * h * 3 / 2) return {};
  for (int y = 0; y < h; ++y) std::memcpy(s_->frame->data[0] + y * s_->frame->linesize[0], &nv12[size_t(y) * w], w);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(s_->frame->data[1] + y * s_->frame->linesize[1], &nv12[size_t(w) * h + size_t(y) * w], w);
  }
  s_->frame->pts = s_->pts++;
  s_->frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  base::Bytes out;
  if (avcodec_send_frame(s_->ctx, s_->frame) < 0) return {};
  while (avcodec_receive_packet(s_->ctx, s_->packet) >= 0) {
    out.insert(out.end(), s_->packet->data, s_->packet->data + s_->packet->size);
    av_packet_unref(s_->packet);
  }
  return out;
}

struct H264Decoder::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
};

H264Decoder::H264Decoder() : s_(std::make_unique<State>()) {
  s_->ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  if (s_->ctx != nullptr && avcodec_open2(s_->ctx, s_->ctx->codec, nullptr) < 0) avcodec_free_context(&s_->ctx);
  s_->frame = av_frame_alloc();
  s_->packet = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
  av_packet_free(&s_->packet);
  av_frame_free(&s_->frame);
  avcodec_free_context(&s_->ctx);
}

std::optional<H264Decoder::Picture> H264Decoder::Decode(std::span<const uint8_t> unit) {
  if (s_->ctx == nullptr || av_new_packet(s_->packet, static_cast<int>(unit.size())) < 0) return std::nullopt;
  std::memcpy(s_->packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(s_->ctx, s_->packet);
  av_packet_unref(s_->packet);
  if (sent < 0 || avcodec_receive_frame(s_->ctx, s_->frame) < 0) return std::nullopt;
  Picture p{s_->frame->width, s_->frame->height, {}};
  p.luma.resize(size_t(p.w) * p.h);
  for (int y = 0; y < p.h; ++y) {
    std::memcpy(&p.luma[size_t(y) * p.w], s_->frame->data[0] + y * s_->frame->linesize[0], p.w);
  }
  return p;
}

}  // namespace quillmere::winscreen::testing
