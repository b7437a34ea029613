#include "platform/windows/winscreen/pipeline.h"

#include <algorithm>

#include "core/base/format.h"
#include "core/base/log.h"
#include "platform/windows/winscreen/convert.h"

namespace quillmere::winscreen {
namespace {

constexpr int kMaxProcessorPixels = 4'096'000;
constexpr HResult kUnsupported = Code(0x887A0004);  // DXGI_ERROR_UNSUPPORTED
constexpr HResult kNoInterface = Code(0x80004002);  // E_NOINTERFACE

bool NotToBeHad(const base::Error& e) {
  const auto hr = HResultOf(e);
  return hr && (*hr == kUnsupported || *hr == kNoInterface);
}

}  // namespace

int ProcessorCap(const host::video::Options& options) {
  const int cap = options.H264Pixels();
  return cap >= 1 && cap <= kMaxProcessorPixels ? cap : kMaxProcessorPixels;
}

int ShrinkFor(int sw, int sh, int cap, int halvings) {
  const int shorter = std::min(sw, sh);
  int shrink = 1;
  while (int64_t(cap) < int64_t(sw / shrink) * (sh / shrink) && shorter / (2 * shrink) >= 360) shrink *= 2;
  for (int i = 0; i < halvings; ++i) {
    if (shorter / (2 * shrink) < 360) break;
    shrink *= 2;
  }
  return shrink;
}

base::Result<std::unique_ptr<Pipeline>> Pipeline::New(System& sys, bool use_card, bool allow_duplication,
                                                      int halvings, const Monitor& monitor,
                                                      const host::video::Options& options, const DriverWaits& waits) {
  std::unique_ptr<Pipeline> p(new Pipeline(sys, monitor, waits));
  p->pointer_ = options.pointer;
  p->sw_ = monitor.w & ~1;
  p->sh_ = monitor.h & ~1;
  p->fps_ = options.fps <= 0 ? 60 : std::clamp(options.fps, 15, 120);
  if (base::Status st = p->OpenSource(allow_duplication); !st) {
    p->Close();
    return base::Fail(st.error());
  }
  if (!p->g_) p->fps_ = std::min(p->fps_, 30);
  p->spec_.fps = p->fps_;
  p->spec_.kbps = std::max(options.bitrate_kbps, 500);
  p->spec_.key_every = options.key_every <= 0 ? 1 : options.key_every;

  if (use_card && p->g_ && !p->g_->Software() && !p->g_->Unguarded() && !p->pointer_) {
    base::Status st = p->OpenHardware(options);
    if (st) return p;
    if (st.error().message() != "no graphics card encoder") {
      base::Logf("winscreen: no graphics card encoder (the processor encodes instead): %v", st.error());
    }
  }
  p->spec_.hevc = false;
  p->shrink_ = ShrinkFor(p->sw_, p->sh_, ProcessorCap(options), halvings);
  p->w_ = (p->sw_ / p->shrink_) & ~1;
  p->h_ = (p->sh_ / p->shrink_) & ~1;
  p->spec_.w = p->w_;
  p->spec_.h = p->h_;
  if (p->g_) {
    if (base::Status st = p->src_->ReadOnly(); !st) {
      p->Close();
      return base::Fail(st.error());
    }
  }
  auto enc = VideoEncoder::NewSoftware(sys.MediaFoundation(), p->spec_, waits);
  if (!enc) {
    p->Close();
    return base::Fail(enc.error());
  }
  p->enc_ = std::move(*enc);
  p->nv12_.assign(size_t(p->w_) * p->h_ * 3 / 2, 0);
  return p;
}

base::Result<std::pair<std::unique_ptr<Graphics>, std::unique_ptr<Source>>> Pipeline::Duplicate() {
  auto g = sys_.OpenGraphics(mon_.device);
  if (!g) return base::Fail(g.error());
  auto src = sys_.NewDuplication(**g, sw_, sh_);
  if (!src) {
    (*g)->Close();
    return base::Fail(src.error());
  }
  return std::make_pair(std::move(*g), std::move(*src));
}

base::Status Pipeline::OpenSource(bool allow_duplication) {
  std::string reason;
  bool stand_in = false;
  if (sys_.Env("QM_WIN_CAPTURE") == "gdi") {
    reason = "QM_WIN_CAPTURE=gdi";
  } else if (!allow_duplication) {
    reason = "it left a phone without a picture here; it's looked for again now and then";
    stand_in = true;
  } else if (mon_.turned) {
    reason = "a turned display";
  } else if (mon_.w % 2 != 0 || mon_.h % 2 != 0) {
    reason = "a display with an odd number of pixels across or down";
  } else {
    auto dup = Duplicate();
    if (dup) {
      g_ = std::move(dup->first);
      src_ = std::move(dup->second);
      return base::Ok();
    }
    reason = dup.error().message();
    stand_in = !NotToBeHad(dup.error());
  }
  auto grabber = sys_.NewGrabber(mon_.x, mon_.y, sw_, sh_);
  if (!grabber) return base::Fail(grabber.error());
  base::Logf("winscreen: Desktop Duplication isn't to be had here (GDI pictures the display instead): %s", reason);
  src_ = std::move(*grabber);
  stand_in_ = stand_in;
  return base::Ok();
}

base::Status Pipeline::OpenHardware(const host::video::Options& options) {
  std::vector<bool> codecs = options.hevc ? std::vector<bool>{true, false} : std::vector<bool>{false};
  const std::string vendor = base::Sprintf("VEN_%04X", g_->Vendor());
  bool tried = false;
  for (bool hevc : codecs) {
    const int cap = hevc ? options.max_pixels : options.H264Pixels();
    const host::screen::Pixels size = PictureSize(sw_, sh_, cap, 0, true);
    if (conv_ && (conv_->w() != size.w || conv_->h() != size.h)) {
      conv_->Close();
      conv_.reset();
    }
    std::vector<Found> list = sys_.MediaFoundation().Find(hevc, true);
    std::stable_partition(list.begin(), list.end(), [&](const Found& f) { return f.vendor == vendor; });
    for (Found& f : list) {
      if (!f.vendor.empty() && f.vendor != vendor) continue;
      tried = true;
      if (!manager_) {
        auto m = sys_.MediaFoundation().DeviceManager(g_->Device());
        if (!m) {
          FreeFound(list);
          CloseHardware();
          return base::Fail(m.error());
        }
        manager_ = *m;
      }
      if (!conv_) {
        auto c = sys_.NewConverter(*g_, sw_, sh_, size.w, size.h, fps_);
        if (!c) {
          FreeFound(list);
          CloseHardware();
          return base::Fail(c.error());
        }
        conv_ = std::move(*c);
      }
      EncoderSpec spec = spec_;
      spec.w = size.w;
      spec.h = size.h;
      spec.hevc = hevc;
      auto enc = VideoEncoder::NewFound(f, manager_.get(), spec, waits_);
      if (!enc) {
        base::Logf("winscreen: %v", enc.error());
        continue;
      }
      enc_ = std::move(*enc);
      spec_ = spec;
      w_ = size.w;
      h_ = size.h;
      FreeFound(list);
      return base::Ok();
    }
    FreeFound(list);
  }
  CloseHardware();
  return base::Fail(tried ? "none of the graphics card's encoders started" : "no graphics card encoder");
}

void Pipeline::CloseHardware() {
  if (enc_) enc_->Close();
  enc_.reset();
  if (conv_) conv_->Close();
  conv_.reset();
  manager_.reset();
}

void Pipeline::Close() {
  CloseHardware();
  if (src_) src_->Close();
  src_.reset();
  if (g_) g_->Close();
  g_.reset();
}

Pipeline::Made Pipeline::Frame(bool key, bool same, const PointerWatch& pointer) {
  Made m;
  const Clock::time_point start = Clock::now();
  if (!enc_ || !src_) {
    m.error = ErrLost();
    return m;
  }
  Encoded out;
  if (conv_) {
    auto tex = conv_->Convert(src_->Texture());
    if (!tex) {
      m.error = tex.error();
      return m;
    }
    m.convert = Clock::now() - start;
    out = enc_->EncodeTexture(*tex, key);
  } else {
    if (!same || pointer_) {
      auto px = src_->GetPixels();
      if (!px) {
        m.error = px.error();
        m.source_failure = true;
        return m;
      }
      ShrinkToNV12(nv12_, px->data, w_, h_, px->stride, shrink_);
      if (pointer_ && pointer.visible() && pointer.picture()) {
        const int l = (pointer.x() - mon_.x - pointer.hot_x()) / shrink_;
        const int t = (pointer.y() - mon_.y - pointer.hot_y()) / shrink_;
        DrawPointer(nv12_, w_, h_, &*pointer.picture(), l, t, shrink_);
      }
    }
    const Clock::time_point converted = Clock::now();
    m.convert = converted - start;
    out = enc_->Encode(nv12_, key);
  }
  m.encode = Clock::now() - start - m.convert;
  m.outputs = std::move(out.outputs);
  m.error = std::move(out.error);
  return m;
}

void Pipeline::SetRate(int kbps) {
  if (!enc_) return;
  kbps = std::max(kbps, 500);
  if (kbps == spec_.kbps) return;
  if (enc_->SetRate(kbps)) {
    spec_.kbps = kbps;
    base::Logf("winscreen: the bitrate's ceiling is %d kbps now", kbps);
  } else {
    base::Logf("winscreen: %s keeps its rate; %d kbps from the next picture made", enc_->name(), kbps);
  }
}

std::string Pipeline::String() const {
  return base::Sprintf("%d×%d as %d×%d %s at up to %d fps, %d kbps: %s, %s, %s", sw_, sh_, w_, h_,
                       spec_.hevc ? "H.265" : "H.264", fps_, spec_.kbps, src_ ? src_->Name() : "nothing",
                       enc_ ? enc_->name() : "no encoder",
                       conv_ ? "never leaving the graphics card" : "converted on the processor");
}

std::pair<bool, bool> Pipeline::Probe(Duration within) {
  auto dup = Duplicate();
  if (!dup) return {false, NotToBeHad(dup.error())};
  auto& [g, src] = *dup;
  bool got = false;
  const Clock::time_point deadline = Clock::now() + within;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    auto next = src->Next(deadline - now);
    if (!next) break;
    if (*next) {
      got = true;
      break;
    }
  }
  src->Close();
  g->Close();
  return {got, false};
}

base::Status Pipeline::Reopen() {
  if (!g_) return base::Ok();
  if (src_) src_->Close();
  src_ = std::make_unique<LostSource>();
  auto fresh = sys_.NewDuplication(*g_, sw_, sh_);
  if (!fresh) {
    if (g_->Removed()) return base::Fail(ErrGone());
    return base::Fail(fresh.error());
  }
  src_ = std::move(*fresh);
  if (!conv_) return src_->ReadOnly();
  conv_->Forget();
  return base::Ok();
}

base::Status Pipeline::OnDesktop() {
  if (g_) return Reopen();
  auto grabber = sys_.NewGrabber(mon_.x, mon_.y, sw_, sh_);
  if (!grabber) return base::Fail(grabber.error());
  if (src_) src_->Close();
  src_ = std::move(*grabber);
  return base::Ok();
}

}  // namespace quillmere::winscreen
