#pragma once
// What a phone does with the picture records: VIDEO_CONFIG's parameter sets
// and each VIDEO_FRAME decoded with libavcodec.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/base/bytes.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"
#include "host/screen/screen.h"

namespace quillmere::host {

class PictureDecoder {
 public:
  ~PictureDecoder() { Close(); }

  // A VIDEO_CONFIG payload: codec, width, height, parameter sets. False when the codec is unknown.
  bool Config(std::span<const uint8_t> p) {
    if (p.size() < 9 || (p[0] != 1 && p[0] != 2)) return false;
    if (ctx_ == nullptr || hevc_ != (p[0] == 2)) {
      Close();
      hevc_ = p[0] == 2;
      ctx_ = avcodec_alloc_context3(avcodec_find_decoder(hevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264));
      if (ctx_ == nullptr || avcodec_open2(ctx_, ctx_->codec, nullptr) < 0) return false;
      pkt_ = av_packet_alloc();
      frame_ = av_frame_alloc();
    }
    said_ = {static_cast<int>(base::GetU32(&p[1])), static_cast<int>(base::GetU32(&p[5]))};
    params_.assign(p.begin() + 9, p.end());
    return true;
  }

  // A VIDEO_FRAME payload: the decoded picture's size, or nothing when it gave none.
  std::optional<screen::Pixels> Frame(std::span<const uint8_t> p) {
    if (ctx_ == nullptr || p.size() < 13) return std::nullopt;
    base::Bytes unit;
    if (p[4] == 1) unit = params_;  // a phone hands the decoder the parameter sets with each key frame
    unit.insert(unit.end(), p.begin() + 13, p.end());
    if (av_new_packet(pkt_, static_cast<int>(unit.size())) < 0) return std::nullopt;
    std::copy(unit.begin(), unit.end(), pkt_->data);
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
    // A fingerprint of the picture's middle row, to tell a moving picture from a still one.
    print_ = 0;
    const uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(frame_->height / 2) * frame_->linesize[0];
    for (int x = 0; x < frame_->width; ++x) print_ = print_ * 31 + row[x];
    return screen::Pixels{frame_->width, frame_->height};
  }

  // The last decoded picture's Y, U and V at a pixel; nothing outside it or before a picture.
  std::optional<std::array<uint8_t, 3>> Pixel(int x, int y) const {
    if (frame_ == nullptr || frame_->data[0] == nullptr || x < 0 || y < 0 || x >= frame_->width || y >= frame_->height) {
      return std::nullopt;
    }
    return std::array<uint8_t, 3>{frame_->data[0][ptrdiff_t(y) * frame_->linesize[0] + x],
                                  frame_->data[1][ptrdiff_t(y / 2) * frame_->linesize[1] + x / 2],
                                  frame_->data[2][ptrdiff_t(y / 2) * frame_->linesize[2] + x / 2]};
  }

  // The last decoded picture's size; none before a picture.
  screen::Pixels size() const {
    if (frame_ == nullptr || frame_->data[0] == nullptr) return {};
    return {frame_->width, frame_->height};
  }
  bool hevc() const { return hevc_; }
  uint64_t print() const { return print_; }
  screen::Pixels said() const { return said_; }
  const base::Bytes& params() const { return params_; }

 private:
  void Close() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool hevc_ = false;
  uint64_t print_ = 0;
  screen::Pixels said_;
  base::Bytes params_;
};

// Reads the phone's records as a phone that watches does: VIDEO_CONFIG sets
// the decoder up, each VIDEO_FRAME is acknowledged and decoded. True at the
// first decoded picture that `wanted` takes (any, without it), within the time;
// `seen` sees every record read on the way.
inline bool NextPicture(Phone& phone, PictureDecoder& dec, base::Duration within,
                        const std::function<bool()>& wanted = {},
                        const std::function<void(const wire::Opened&)>& seen = {}) {
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    auto r = phone.Next(std::chrono::seconds(1));
    if (!r) continue;
    if (seen) seen(*r);
    if (r->kind == protocol::kVideoConfig) {
      if (!dec.Config(r->payload())) return false;
    } else if (r->kind == protocol::kVideoFrame) {
      std::string ack(4, '\0');
      std::copy_n(r->payload().begin(), 4, ack.begin());
      phone.Send(protocol::kFrameAck, ack);
      if (dec.Frame(r->payload()) && (!wanted || wanted())) return true;
    }
  }
  return false;
}

}  // namespace quillmere::host
