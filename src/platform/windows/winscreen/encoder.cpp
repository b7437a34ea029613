#include "platform/windows/winscreen/encoder.h"

#include <thread>

#include "core/base/format.h"
#include "host/video/annexb.h"
#include "host/video/tuning.h"

namespace quillmere::winscreen {
namespace {

using Clock = std::chrono::steady_clock;

mf::MediaType FrameType(const EncoderSpec& s, mf::Subtype sub) {
  mf::MediaType t;
  t.subtype = sub;
  t.w = s.w;
  t.h = s.h;
  t.fps = s.fps;
  return t;
}

}  // namespace

base::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::NewSoftware(Media& media, EncoderSpec spec,
                                                                      DriverWaits waits) {
  auto t = media.CreateSoftware();
  if (!t) {
    if (HResultOf(t.error()) == mf::kClassNotRegistered) {
      return base::Fail(base::Error::WithCause(
          base::Sprintf("%w: no H.264 encoder (an N or KN edition needs Microsoft's Media Feature Pack): %w",
                        ErrNoVideo(), t.error()),
          ErrNoVideo()));
    }
    return base::Wrap("the H.264 encoder", t.error());
  }
  spec.hevc = false;
  std::unique_ptr<VideoEncoder> e(new VideoEncoder(std::move(*t), spec, kSoftwareName, false, waits));
  if (base::Status st = e->SetUp(nullptr); !st) {
    e->Close();
    return base::Fail(st.error());
  }
  return e;
}

base::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::NewFound(Found& found, void* manager, EncoderSpec spec,
                                                                   DriverWaits waits) {
  if (!found.activate) return base::Failf("%s: no activation object", found.name);
  auto t = found.activate->Activate();
  if (!t) return base::Wrap(found.name, t.error());
  std::unique_ptr<VideoEncoder> e(new VideoEncoder(std::move(*t), spec, found.name, manager != nullptr, waits));
  if (base::Status st = e->SetUp(manager); !st) {
    e->Close();
    return base::Wrap(found.name, st.error());
  }
  found.taken = true;
  return e;
}

VideoEncoder::~VideoEncoder() { Close(); }

base::Status VideoEncoder::SetUp(void* manager) {
  Transform& t = *transform_;
  if (t.HasAttributes()) {
    if (t.Async()) {
      async_ = true;
      t.UnlockAsync();
      if (base::Status st = t.TakeEvents(); !st) return base::Wrap("its events", st.error());
    }
    t.SetLowLatency();
    if (manager != nullptr && !t.D3D11Aware()) return base::Fail("it doesn't take pictures from the graphics card's memory");
  }
  if (manager != nullptr) {
    if (HResult hr = t.SetD3DManager(manager); Failed(hr)) return base::Fail(StepError("its Direct3D device", hr));
  }
  codec_ = t.TakeCodec();
  if (!codec_ && manager == nullptr) {
    return base::Fail(base::Error::Wrap("the encoder's settings", HResultError(mf::kNotImpl)));
  }
  if (codec_) {
    if (Failed(t.SetValue(mf::Setting::kRateControlMode, mf::kLowDelayVbr)) && hardware_) {
      if (Failed(t.SetValue(mf::Setting::kRateControlMode, mf::kPeakConstrainedVbr))) {
        t.SetValue(mf::Setting::kRateControlMode, mf::kCbr);
      }
    }
    t.SetValue(mf::Setting::kMeanBitRate, uint32_t(spec_.kbps) * 1000);
    t.SetValue(mf::Setting::kMaxBitRate, uint32_t(spec_.kbps) * 3000 / 2);
    t.SetValue(mf::Setting::kLowLatency, 1);
    t.SetValue(mf::Setting::kBPictureCount, 0);
    t.SetValue(mf::Setting::kGopSize, uint32_t(spec_.key_every));
    if (!hardware_) t.SetValue(mf::Setting::kQualityVsSpeed, uint32_t(host::video::kLiveTuning.quality_vs_speed));
  }

  mf::MediaType output = FrameType(spec_, spec_.hevc ? mf::Subtype::kHevc : mf::Subtype::kH264);
  output.kbps = spec_.kbps;
  output.profile = spec_.hevc ? 1 : (hardware_ ? 100 : 66);
  auto set_out = t.SetOutputType(output);
  if (!set_out) return base::Fail(set_out.error());
  if (Failed(*set_out)) return base::Fail(StepError("the encoder's output type", *set_out));

  mf::MediaType input = FrameType(spec_, mf::Subtype::kNv12);
  input.colour = true;
  auto set_in = t.SetInputType(input);
  if (!set_in) return base::Fail(set_in.error());
  if (Failed(*set_in)) {
    input.colour = false;
    set_in = t.SetInputType(input);
    if (!set_in) return base::Fail(set_in.error());
    if (Failed(*set_in)) return base::Fail(StepError("the encoder's input type", *set_in));
  }
  if (HResult hr = t.OutputStreamInfo(&out_); Failed(hr)) return base::Fail(StepError("the encoder's output", hr));
  header_ = t.SequenceHeader();
  t.ProcessMessage(mf::kBeginStreaming);
  t.ProcessMessage(mf::kStartOfStream);
  return base::Ok();
}

Encoded VideoEncoder::Encode(std::span<const uint8_t> nv12, bool key) {
  const size_t want = size_t(spec_.w) * spec_.h * 3 / 2;
  if (nv12.size() != want) {
    return {{}, base::Error(base::Sprintf("a picture of %d bytes for a %d×%d encoder", nv12.size(), spec_.w, spec_.h))};
  }
  mf::Sample s;
  s.bytes = nv12;
  s.length = nv12.size();
  return Feed(s, key);
}

Encoded VideoEncoder::EncodeTexture(void* texture, bool key) {
  mf::Sample s;
  s.texture = texture;
  s.length = size_t(spec_.w) * spec_.h * 3 / 2;
  return Feed(s, key);
}

Encoded VideoEncoder::Feed(mf::Sample sample, bool key) {
  if (closed_) return {{}, base::Error("the encoder is closed")};
  if (key && frames_ > 0 && codec_) transform_->SetValue(mf::Setting::kForceKeyFrame, 1);
  sample.time = frames_ * 10'000'000 / spec_.fps;
  sample.duration = 10'000'000 / spec_.fps;
  ++frames_;
  if (async_) return FeedAsync(sample);

  Encoded out;
  auto hr = transform_->ProcessInput(sample);
  if (!hr) return {{}, hr.error()};
  if (*hr == mf::kNotAccepting) {
    if (base::Status st = Drain(out.outputs); !st) {
      out.error = st.error();
      return out;
    }
    hr = transform_->ProcessInput(sample);
    if (!hr) {
      out.error = hr.error();
      return out;
    }
  }
  if (Failed(*hr)) {
    out.error = StepError("the encoder took no picture", *hr);
    return out;
  }
  if (base::Status st = Drain(out.outputs); !st) out.error = st.error();
  return out;
}

base::Status VideoEncoder::Drain(std::vector<base::Bytes>& outs) {
  // A transform that never runs dry would hold the stream here: bounded.
  for (int i = 0; i < 256; ++i) {
    auto one = OutputOnce(false);
    if (!one) {
      if (HResultOf(one.error()) == mf::kNeedMoreInput) return base::Ok();
      return base::Fail(one.error());
    }
    if (*one && !(*one)->empty()) outs.push_back(std::move(**one));
  }
  return base::Ok();
}

base::Result<std::optional<base::Bytes>> VideoEncoder::OutputOnce(bool second) {
  size_t alloc = 0;
  if ((out_.flags & (mf::kProvidesSamples | mf::kCanProvideSamples)) == 0) {
    alloc = out_.size != 0 ? out_.size : size_t(spec_.w) * spec_.h * 3 / 2;
  }
  auto r = transform_->ProcessOutput(alloc);
  if (!r) return base::Fail(r.error());
  if (r->hr == mf::kStreamChange) {
    if (async_ && !second) {
      transform_->TakeFirstOutputType();
      header_ = transform_->SequenceHeader();
      return OutputOnce(true);
    }
    if (header_.empty()) header_ = transform_->SequenceHeader();
    return std::optional<base::Bytes>{};
  }
  if (Failed(r->hr)) {
    if (second) return std::optional<base::Bytes>{};
    return base::Fail(StepError("the encoder's output", r->hr));
  }
  if (!r->sample) return std::optional<base::Bytes>{};
  return std::optional<base::Bytes>(std::move(r->bytes));
}

base::Status VideoEncoder::Poll() {
  for (;;) {
    mf::Event ev;
    const HResult hr = transform_->GetEvent(&ev);
    if (hr == mf::kNoEvents) return base::Ok();
    if (Failed(hr)) return base::Fail(StepError("the encoder's events", hr));
    if (ev.type == mf::kNeedInput) {
      ++wants_;
    } else if (ev.type == mf::kHaveOutput) {
      ++has_;
    } else if (ev.type == mf::kError) {
      return base::Fail(base::Error::Wrap("the encoder failed", HResultError(ev.status)));
    }
  }
}

base::Status VideoEncoder::Collect(std::vector<base::Bytes>& outs) {
  while (has_ > 0) {
    auto one = OutputOnce(false);
    --has_;
    if (!one) return base::Fail(one.error());
    if (*one && !(*one)->empty()) {
      outs.push_back(std::move(**one));
      if (inside_ > 0) --inside_;
    }
  }
  return base::Ok();
}

Encoded VideoEncoder::FeedAsync(const mf::Sample& sample) {
  Encoded out;
  const auto need_by = Clock::now() + waits_.need_input;
  while (wants_ == 0) {
    if (base::Status st = Poll(); !st) {
      out.error = st.error();
      return out;
    }
    if (base::Status st = Collect(out.outputs); !st) {
      out.error = st.error();
      return out;
    }
    if (wants_ > 0) break;
    if (Clock::now() > need_by) {
      out.error = base::Error("the encoder stopped asking for pictures");
      return out;
    }
    std::this_thread::sleep_for(waits_.poll);
  }
  --wants_;
  auto hr = transform_->ProcessInput(sample);
  if (!hr) {
    out.error = hr.error();
    return out;
  }
  if (Failed(*hr)) {
    out.error = StepError("the encoder took no picture", *hr);
    return out;
  }
  ++inside_;
  const auto back_by = Clock::now() + (late_ < 2 ? waits_.output : waits_.late_output);
  while (inside_ > 0) {
    if (base::Status st = Poll(); !st) {
      out.error = st.error();
      return out;
    }
    if (base::Status st = Collect(out.outputs); !st) {
      out.error = st.error();
      return out;
    }
    if (inside_ == 0) break;
    if (Clock::now() > back_by) {
      ++late_;
      break;
    }
    std::this_thread::sleep_for(waits_.poll);
  }
  return out;
}

std::optional<host::video::Frame> VideoEncoder::Frame(const base::Bytes& output) {
  std::optional<host::video::Frame> f = spec_.hevc ? host::video::FromAnnexBHEVC(output) : host::video::FromAnnexB(output);
  if (!f) return std::nullopt;
  if (f->key && f->params.empty()) {
    if (header_.empty() && transform_) header_ = transform_->SequenceHeader();
    f->params = header_;
  }
  f->w = spec_.w;
  f->h = spec_.h;
  return f;
}

bool VideoEncoder::SetRate(int kbps) {
  if (!codec_ || closed_) return false;
  const bool took = !Failed(transform_->SetValue(mf::Setting::kMeanBitRate, uint32_t(kbps) * 1000));
  transform_->SetValue(mf::Setting::kMaxBitRate, uint32_t(kbps) * 3000 / 2);
  return took;
}

void VideoEncoder::Close() {
  if (closed_) return;
  closed_ = true;
  if (!transform_) return;
  if (async_) {
    transform_->ProcessMessage(mf::kFlush);
    transform_->ProcessMessage(mf::kEndStreaming);
  }
  transform_->Shutdown();
  transform_.reset();
}

void FreeFound(std::vector<Found>& list, const Activation* keep) {
  for (Found& f : list) {
    if (f.taken || f.activate.get() == keep) continue;
    f.activate.reset();
  }
}

}  // namespace quillmere::winscreen
