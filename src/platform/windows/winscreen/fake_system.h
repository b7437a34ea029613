#pragma once
// Substitutes of the Windows facilities for tests: scripted displays, a
// scripted Desktop Duplication and graphics card, the GDI grabber over a
// pattern of the picture test, a scripted pointer, and a Media Foundation
// whose transforms answer the driver's calls and encode with a given codec
// (libx264 on Linux, see x264_testing.h; a stand-in unit elsewhere).

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <tuple>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/winscreen/errors.h"
#include "platform/windows/winscreen/probe.h"
#include "platform/windows/winscreen/system.h"

namespace quillmere::winscreen::testing {

// Turns one NV12 picture into one Annex B access unit.
using Codec = std::function<base::Bytes(std::span<const uint8_t> nv12, bool key)>;
using CodecMaker = std::function<Codec(int w, int h, int fps, int kbps)>;

// A unit that is no real H.264 but parses as one: parameter sets and an IDR
// slice on a key frame, a plain slice otherwise, carrying the luma's first byte.
inline CodecMaker StandInCodec() {
  return [](int, int, int, int) {
    return [](std::span<const uint8_t> nv12, bool key) {
      base::Bytes u;
      auto unit = [&](std::initializer_list<uint8_t> b) {
        u.insert(u.end(), {0, 0, 0, 1});
        u.insert(u.end(), b);
      };
      if (key) {
        unit({0x67, 0x42, 0x00, 0x1f});
        unit({0x68, 0xce, 0x3c, 0x80});
        unit({0x65, 0x88, nv12.empty() ? uint8_t(0) : nv12[0]});
      } else {
        unit({0x41, 0x9a, nv12.empty() ? uint8_t(0) : nv12[0]});
      }
      return u;
    };
  };
}

// What the tests script of a transform.
struct TransformScript {
  bool has_attributes = true;
  bool async = false;
  bool d3d11_aware = true;
  bool has_codec = true;
  bool refuse_colour = false;
  std::set<std::pair<mf::Setting, uint32_t>> refuse{};
  int not_accepting_once = 0;  // ProcessInput answers MF_E_NOTACCEPTING this many times while output waits
  bool stream_change_first = false;
  bool silent = false;          // takes pictures and gives nothing back
  int silent_after = -1;        // pictures after which it turns silent (-1: never)
  int fail_after = -1;          // pictures after which ProcessInput fails (-1: never)
  bool stops_asking = false;    // an asynchronous transform that never asks for input
  bool header = true;           // the output type carries a sequence header
  bool in_band_params = true;   // key frames carry their parameter sets
};

// Everything a transform was told, for the tests to read.
struct TransformLog {
  std::mutex mu;
  std::vector<std::pair<mf::Setting, uint32_t>> values;
  std::vector<mf::MediaType> outputs, inputs;
  std::vector<std::pair<int64_t, int64_t>> times;
  std::vector<uint32_t> messages;
  int pictures = 0;
  bool shut = false;
};

class FakeTransform final : public Transform {
 public:
  FakeTransform(TransformScript s, CodecMaker make, std::shared_ptr<TransformLog> log)
      : s_(std::move(s)), make_(std::move(make)), log_(std::move(log)) {
    if (s_.async && !s_.stops_asking) events_.push_back({mf::kNeedInput, 0});
  }
  bool HasAttributes() override { return s_.has_attributes; }
  bool Async() override { return s_.async; }
  void UnlockAsync() override {}
  base::Status TakeEvents() override { return base::Ok(); }
  void SetLowLatency() override {}
  bool D3D11Aware() override { return s_.d3d11_aware; }
  HResult SetD3DManager(void*) override { return mf::kOk; }
  bool TakeCodec() override { return s_.has_codec; }
  HResult SetValue(mf::Setting setting, uint32_t value) override {
    std::lock_guard lock(log_->mu);
    log_->values.emplace_back(setting, value);
    if (s_.refuse.count({setting, value})) return mf::kInvalidArg;
    if (setting == mf::Setting::kMeanBitRate) kbps_ = int(value / 1000);
    if (setting == mf::Setting::kForceKeyFrame) force_key_ = true;
    return mf::kOk;
  }
  base::Result<HResult> SetOutputType(const mf::MediaType& t) override {
    std::lock_guard lock(log_->mu);
    log_->outputs.push_back(t);
    out_type_ = t;
    return mf::kOk;
  }
  base::Result<HResult> SetInputType(const mf::MediaType& t) override {
    std::lock_guard lock(log_->mu);
    log_->inputs.push_back(t);
    if (t.colour && s_.refuse_colour) return mf::kInvalidArg;
    return mf::kOk;
  }
  void TakeFirstOutputType() override {}
  HResult OutputStreamInfo(mf::StreamInfo* info) override {
    info->flags = mf::kProvidesSamples;
    return mf::kOk;
  }
  base::Bytes SequenceHeader() override {
    if (!s_.header) return {};
    return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  }
  HResult ProcessMessage(uint32_t m, void*) override {
    std::lock_guard lock(log_->mu);
    log_->messages.push_back(m);
    return mf::kOk;
  }
  base::Result<HResult> ProcessInput(const mf::Sample& sample) override {
    if (!ready_.empty() && not_accepting_left_ > 0) {
      --not_accepting_left_;
      return mf::kNotAccepting;
    }
    const int n = pictures_++;
    {
      std::lock_guard lock(log_->mu);
      log_->times.emplace_back(sample.time, sample.duration);
      log_->pictures = pictures_;
    }
    if (s_.fail_after >= 0 && n >= s_.fail_after) return Code(0x80004005);
    if (s_.silent || (s_.silent_after >= 0 && n >= s_.silent_after)) return mf::kOk;
    if (!codec_) codec_ = make_(out_type_.w, out_type_.h, out_type_.fps, out_type_.kbps);
    const bool key = n == 0 || force_key_;
    force_key_ = false;
    std::span<const uint8_t> picture = sample.bytes;
    if (sample.texture != nullptr) picture = {static_cast<const uint8_t*>(sample.texture), sample.length};
    base::Bytes unit = codec_(picture, key);
    if (!s_.in_band_params) unit = WithoutParams(unit);
    ready_.push_back(std::move(unit));
    if (s_.async) {
      events_.push_back({mf::kHaveOutput, 0});
      events_.push_back({mf::kNeedInput, 0});
    }
    return mf::kOk;
  }
  base::Result<mf::Output> ProcessOutput(size_t) override {
    if (s_.stream_change_first && !changed_) {
      changed_ = true;
      return mf::Output{mf::kStreamChange, false, {}};
    }
    if (ready_.empty()) return mf::Output{mf::kNeedMoreInput, false, {}};
    mf::Output o{mf::kOk, true, std::move(ready_.front())};
    ready_.pop_front();
    return o;
  }
  HResult GetEvent(mf::Event* e) override {
    if (events_.empty()) return mf::kNoEvents;
    *e = events_.front();
    events_.pop_front();
    return mf::kOk;
  }
  void Shutdown() override {
    std::lock_guard lock(log_->mu);
    log_->shut = true;
  }

  // Queues an output ahead of the next picture, so that ProcessInput refuses first.
  void Preload(base::Bytes unit) { ready_.push_back(std::move(unit)); }
  void set_not_accepting(int n) { not_accepting_left_ = n; }

 private:
  static base::Bytes WithoutParams(const base::Bytes& unit) {
    base::Bytes out;
    size_t i = 0;
    while (i + 4 <= unit.size()) {
      size_t j = i + 4;
      while (j + 4 <= unit.size() && !(unit[j] == 0 && unit[j + 1] == 0 && unit[j + 2] == 0 && unit[j + 3] == 1)) ++j;
      if (j + 4 > unit.size()) j = unit.size();
      const int type = unit[i + 4] & 0x1f;
      if (type != 7 && type != 8) out.insert(out.end(), unit.begin() + long(i), unit.begin() + long(j));
      i = j;
    }
    return out;
  }

  TransformScript s_;
  CodecMaker make_;
  std::shared_ptr<TransformLog> log_;
  Codec codec_;
  mf::MediaType out_type_{};
  std::deque<base::Bytes> ready_;
  std::deque<mf::Event> events_;
  int pictures_ = 0;
  int kbps_ = 0;
  bool force_key_ = false;
  bool changed_ = false;
  int not_accepting_left_ = 0;
};

class FakeActivation final : public Activation {
 public:
  FakeActivation(TransformScript s, CodecMaker make, std::shared_ptr<TransformLog> log)
      : s_(std::move(s)), make_(std::move(make)), log_(std::move(log)) {}
  base::Result<std::unique_ptr<Transform>> Activate() override {
    return std::unique_ptr<Transform>(std::make_unique<FakeTransform>(s_, make_, log_));
  }

 private:
  TransformScript s_;
  CodecMaker make_;
  std::shared_ptr<TransformLog> log_;
};

class FakeMedia final : public Media {
 public:
  std::mutex mu;
  std::optional<base::Error> start_fails{};
  std::optional<HResult> software_fails{};
  TransformScript software{};
  std::vector<std::tuple<std::string, std::string, TransformScript>> card{};  // name, vendor, script
  CodecMaker codec = StandInCodec();
  std::shared_ptr<TransformLog> software_log = std::make_shared<TransformLog>();
  std::shared_ptr<TransformLog> card_log = std::make_shared<TransformLog>();
  std::atomic<int> started{0}, stopped{0};

  base::Result<std::function<void()>> Start() override {
    std::lock_guard lock(mu);
    if (start_fails) return base::Fail(*start_fails);
    ++started;
    return std::function<void()>([this] { ++stopped; });
  }
  std::vector<Found> Find(bool hevc, bool hardware) override {
    std::lock_guard lock(mu);
    std::vector<Found> out;
    if (!hardware || hevc) return out;
    for (auto& [name, vendor, script] : card) {
      out.push_back({std::make_shared<FakeActivation>(script, codec, card_log), name, vendor, false});
    }
    return out;
  }
  base::Result<std::unique_ptr<Transform>> CreateSoftware() override {
    std::lock_guard lock(mu);
    if (software_fails) return base::Fail(StepError("CoCreateInstance", *software_fails));
    return std::unique_ptr<Transform>(std::make_unique<FakeTransform>(software, codec, software_log));
  }
  base::Result<std::shared_ptr<void>> DeviceManager(void*) override {
    return std::shared_ptr<void>(new int(1), [](void* p) { delete static_cast<int*>(p); });
  }
};

// The picture the fake displays show: pattern number `frame`, or a flat colour.
struct Scene {
  std::mutex mu;
  int frame = 0;
  std::optional<std::array<uint8_t, 3>> flat{};  // B, G, R

  void Paint(uint8_t* bgra, int w, int h, int stride) {
    std::lock_guard lock(mu);
    if (flat) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          uint8_t* p = bgra + size_t(y) * stride + size_t(x) * 4;
          p[0] = (*flat)[0];
          p[1] = (*flat)[1];
          p[2] = (*flat)[2];
          p[3] = 255;
        }
      }
      return;
    }
    PatternInto(bgra, w, h, stride, frame);
  }
  int Version() {
    std::lock_guard lock(mu);
    return frame * 1000 + (flat ? (*flat)[0] + 1 : 0);
  }
  void Next() {
    std::lock_guard lock(mu);
    ++frame;
  }
  void Flat(uint8_t b, uint8_t g, uint8_t r) {
    std::lock_guard lock(mu);
    flat = std::array<uint8_t, 3>{b, g, r};
    ++frame;
  }
};

class SceneBlitter final : public Blitter {
 public:
  SceneBlitter(std::shared_ptr<Scene> scene, int w, int h) : scene_(std::move(scene)), w_(w), h_(h), px_(size_t(w) * h * 4) {}
  base::Result<std::span<const uint8_t>> Grab() override {
    scene_->Paint(px_.data(), w_, h_, w_ * 4);
    return std::span<const uint8_t>(px_);
  }
  void Close() override {}

 private:
  std::shared_ptr<Scene> scene_;
  int w_, h_;
  base::Bytes px_;
};

// How the scripted duplication behaves.
struct DuplicationScript {
  std::atomic<bool> open_fails{false};
  std::atomic<int32_t> open_hr{0};  // the failure's HRESULT (0: a plain failure)
  std::atomic<bool> silent{false};  // never gives a picture
  std::atomic<bool> lost{false};    // Next answers ErrLost
  std::atomic<bool> removed{false};
  std::atomic<int> opened{0};
};

class FakeDuplication final : public Source {
 public:
  FakeDuplication(std::shared_ptr<Scene> scene, std::shared_ptr<DuplicationScript> script, int w, int h)
      : scene_(std::move(scene)), script_(std::move(script)), w_(w), h_(h), px_(size_t(w) * h * 4) {}
  void Close() override {}
  std::string Name() override { return "Desktop Duplication on Fake Card"; }
  base::Result<bool> Next(Duration wait) override {
    if (script_->lost) return base::Fail(ErrLost());
    const int v = scene_->Version();
    if (script_->silent || v == version_) {
      std::this_thread::sleep_for(std::min(wait, Duration(std::chrono::milliseconds(2))));
      return false;
    }
    version_ = v;
    scene_->Paint(px_.data(), w_, h_, w_ * 4);
    got_ = Clock::now();
    return true;
  }
  base::Result<Pixels> GetPixels() override { return Pixels{px_.data(), w_ * 4}; }
  void* Texture() override { return px_.data(); }
  std::pair<Clock::time_point, Clock::time_point> Times() override { return {got_, got_}; }

 private:
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<DuplicationScript> script_;
  int w_, h_;
  base::Bytes px_;
  int version_ = -1;
  Clock::time_point got_{};
};

class FakeGraphics final : public Graphics {
 public:
  explicit FakeGraphics(std::shared_ptr<DuplicationScript> script) : script_(std::move(script)) {}
  std::string Name() override { return "Fake Card"; }
  uint32_t Vendor() override { return 0x10DE; }
  bool Software() override { return false; }
  bool Unguarded() override { return false; }
  bool Removed() override { return script_->removed; }
  void* Device() override { return this; }
  void Close() override {}

 private:
  std::shared_ptr<DuplicationScript> script_;
};

// The card's converter: NV12 of the output size on the processor, nearest pixel.
class FakeConverter final : public Converter {
 public:
  FakeConverter(int sw, int sh, int w, int h) : sw_(sw), sh_(sh), w_(w), h_(h), nv12_(size_t(w) * h * 3 / 2) {}
  base::Result<void*> Convert(void* texture) override;
  void Forget() override {}
  int w() const override { return w_; }
  int h() const override { return h_; }
  void Close() override {}

 private:
  int sw_, sh_, w_, h_;
  base::Bytes nv12_;
};

class FakeCursor final : public CursorReader {
 public:
  std::mutex mu;
  CursorInfo info{true, 1, 10, 10};
  std::optional<CursorInfo> Info() override {
    std::lock_guard lock(mu);
    return info;
  }
  CursorPicture Read(uintptr_t cursor) override {
    PointerImage p{4, 4, base::Bytes(64, 255)};
    return {p, int(cursor % 2), 0};
  }
};

class FakeSystem : public System {
 public:
  FakeSystem() {
    Monitor m;
    m.device = "\\\\.\\DISPLAY1";
    m.w = 640;
    m.h = 360;
    m.primary = true;
    m.name = "Fake Monitor";
    m.path = "\\\\?\\DISPLAY#FAKE#1";
    monitors.push_back(m);
  }

  std::mutex mu;
  std::vector<Monitor> monitors;
  std::map<std::string, std::string> env;
  std::string desk_wait;
  std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
  std::shared_ptr<Scene> scene = std::make_shared<Scene>();
  std::shared_ptr<DuplicationScript> dup = std::make_shared<DuplicationScript>();
  FakeMedia media;
  std::atomic<bool> grabber_fails{false};
  std::atomic<int> grabbers{0};

  std::vector<Monitor> Monitors() override {
    std::lock_guard lock(mu);
    return monitors;
  }
  std::shared_ptr<CursorReader> Cursor() override { return cursor; }
  std::string DeskWait() override {
    std::lock_guard lock(mu);
    return desk_wait;
  }
  Media& MediaFoundation() override { return media; }
  base::Result<std::unique_ptr<Graphics>> OpenGraphics(const std::string&) override {
    if (dup->open_fails) {
      if (dup->open_hr != 0) return base::Fail(StepError("Desktop Duplication", dup->open_hr));
      return base::Fail("no graphics card shows it");
    }
    return std::unique_ptr<Graphics>(std::make_unique<FakeGraphics>(dup));
  }
  base::Result<std::unique_ptr<Source>> NewDuplication(Graphics&, int w, int h) override {
    if (dup->open_fails) return base::Fail("Desktop Duplication: 0x887A0022");
    ++dup->opened;
    return std::unique_ptr<Source>(std::make_unique<FakeDuplication>(scene, dup, w, h));
  }
  base::Result<std::unique_ptr<Source>> NewGrabber(int, int, int w, int h) override {
    if (grabber_fails) return base::Fail("the desktop can't be reached (no session at a screen?)");
    ++grabbers;
    return std::unique_ptr<Source>(std::make_unique<Grabber>(std::make_unique<SceneBlitter>(scene, w, h), w, h));
  }
  base::Result<std::unique_ptr<Converter>> NewConverter(Graphics&, int sw, int sh, int w, int h, int) override {
    return std::unique_ptr<Converter>(std::make_unique<FakeConverter>(sw, sh, w, h));
  }
  base::Result<std::unique_ptr<Painter>> NewPainter(int, int, int, int) override {
    if (no_painter) return System::NewPainter(0, 0, 0, 0);
    struct ScenePainter : Painter {
      std::shared_ptr<Scene> scene;
      void Paint(int) override { scene->Next(); }
      void Close() override {}
    };
    auto p = std::make_unique<ScenePainter>();
    p->scene = scene;
    return std::unique_ptr<Painter>(std::move(p));
  }
  int OsBuild() override { return 19045; }
  int Processors() override { return 8; }
  std::atomic<bool> no_painter{false};
  // An input desktop of its own (the sessions' injection and the lock screen); none by default.
  std::shared_ptr<InputDesk> desk;
  bool system = false;
  std::shared_ptr<InputDesk> Desk() override { return desk; }
  bool IsSystem() override { return system; }

  std::string Env(std::string_view name) override {
    std::lock_guard lock(mu);
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }
  void SetEnv(const std::string& k, const std::string& v) {
    std::lock_guard lock(mu);
    env[k] = v;
  }
  void SetMonitors(std::vector<Monitor> m) {
    std::lock_guard lock(mu);
    monitors = std::move(m);
  }
};

inline base::Result<void*> FakeConverter::Convert(void* texture) {
  const uint8_t* src = static_cast<const uint8_t*>(texture);
  if (src == nullptr) return base::Fail(ErrLost());
  uint8_t* luma = nv12_.data();
  uint8_t* uv = luma + size_t(w_) * h_;
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const uint8_t* p = src + (size_t(y * sh_ / h_) * sw_ + size_t(x * sw_ / w_)) * 4;
      luma[size_t(y) * w_ + x] = uint8_t((47 * p[2] + 157 * p[1] + 16 * p[0] + 4224) >> 8);
    }
  }
  std::fill(uv, uv + size_t(w_) * h_ / 2, uint8_t(128));
  return static_cast<void*>(nv12_.data());
}

}  // namespace quillmere::winscreen::testing
