// Desktop Duplication through DXGI 1.2 and Direct3D 11, and the Direct3D 11
// video processor that converts its pictures to NV12 on the graphics card.
// dxgi.dll and d3d11.dll are loaded when first needed.

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>

#include "core/base/format.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/errors.h"
#include "platform/windows/winscreen/gdi.h"

namespace quillmere::winscreen {
namespace {

template <class T>
void Free(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

base::Result<FARPROC> Procedure(const wchar_t* dll, const char* name) {
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) {
    const std::wstring w(dll);
    return base::Failf("%s can't be loaded (error %d)", std::string(w.begin(), w.end()), GetLastError());
  }
  FARPROC p = GetProcAddress(m, name);
  if (p == nullptr) return base::Failf("%s isn't to be had here", name);
  return p;
}

Duration SinceCounter(int64_t at) {
  LARGE_INTEGER now{}, freq{};
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&freq);
  if (freq.QuadPart <= 0 || at <= 0 || now.QuadPart < at) return Duration(0);
  return Duration(int64_t(double(now.QuadPart - at) / double(freq.QuadPart) * 1e9));
}

class DxgiGraphics final : public Graphics {
 public:
  ~DxgiGraphics() override { Close(); }
  std::string Name() override { return name_; }
  uint32_t Vendor() override { return vendor_; }
  bool Software() override { return software_; }
  bool Unguarded() override { return unguarded_; }
  bool Removed() override { return device_ != nullptr && FAILED(device_->GetDeviceRemovedReason()); }
  void* Device() override { return device_; }
  void Close() override {
    Free(context_);
    Free(device_);
    Free(output_);
    Free(adapter_);
  }

  base::Status MakeDevice() {
    auto create = Procedure(L"d3d11.dll", "D3D11CreateDevice");
    if (!create) return base::Fail(create.error());
    auto fn = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(reinterpret_cast<void*>(*create));
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = fn(adapter_, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x820, nullptr, 0, D3D11_SDK_VERSION, &device_, &level,
                    &context_);
    if (FAILED(hr)) {
      hr = fn(adapter_, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x20, nullptr, 0, D3D11_SDK_VERSION, &device_, &level,
              &context_);
    }
    if (FAILED(hr)) return base::Fail(StepError("D3D11CreateDevice", hr));
    ID3D10Multithread* mt = nullptr;
    if (FAILED(context_->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&mt))) &&
        FAILED(device_->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&mt)))) {
      mt = nullptr;
    }
    if (mt != nullptr) {
      mt->SetMultithreadProtected(TRUE);
      mt->Release();
    } else {
      unguarded_ = true;
    }
    return base::Ok();
  }

  base::Result<ID3D11Texture2D*> Texture(int w, int h, DXGI_FORMAT format, D3D11_USAGE usage, UINT bind, UINT cpu) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(w);
    d.Height = static_cast<UINT>(h);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.Usage = usage;
    d.BindFlags = bind;
    d.CPUAccessFlags = cpu;
    ID3D11Texture2D* t = nullptr;
    if (HRESULT hr = device_->CreateTexture2D(&d, nullptr, &t); FAILED(hr)) {
      return base::Fail(StepError(base::Sprintf("a %d×%d texture (format %d)", w, h, int(format)), hr));
    }
    return t;
  }

  IDXGIAdapter1* adapter_ = nullptr;
  IDXGIOutput* output_ = nullptr;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  std::string name_;
  uint32_t vendor_ = 0;
  bool software_ = false;
  bool unguarded_ = false;
};

class Duplication final : public Source {
 public:
  Duplication(DxgiGraphics& g, int w, int h) : g_(g), w_(w), h_(h) {}
  ~Duplication() override { Close(); }

  base::Status Open() {
    IDXGIOutput1* out1 = nullptr;
    if (HRESULT hr = g_.output_->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&out1)); FAILED(hr)) {
      return base::Fail(base::Error::Wrap("this Windows has no Desktop Duplication", HResultError(hr)));
    }
    HRESULT hr = out1->DuplicateOutput(g_.device_, &dup_);
    out1->Release();
    if (FAILED(hr)) return base::Fail(StepError("Desktop Duplication", hr));
    auto f = g_.Texture(w_, h_, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0x28, 0);
    if (!f) return base::Fail(f.error());
    frame_ = *f;
    return base::Ok();
  }

  void Close() override {
    Unmap();
    Free(staging_);
    Free(frame_);
    Free(dup_);
  }
  std::string Name() override { return "Desktop Duplication on " + g_.name_; }

  base::Result<bool> Next(Duration wait) override {
    if (dup_ == nullptr) return base::Fail(ErrLost());
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* res = nullptr;
    const UINT ms = static_cast<UINT>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const HRESULT hr = dup_->AcquireNextFrame(ms, &info, &res);
    switch (static_cast<uint32_t>(hr)) {
      case 0x887A0027u:
        return false;
      case 0x80070005u:
      case 0x887A0001u:
      case 0x887A0005u:
      case 0x887A0007u:
      case 0x887A0022u:
      case 0x887A0026u:
      case 0x887A0028u:
        return base::Fail(ErrLost());
      default:
        break;
    }
    if (FAILED(hr)) return base::Fail(StepError("the display's next picture", hr));
    base::Result<bool> out = false;
    if (info.LastPresentTime.QuadPart != 0) {
      ID3D11Texture2D* tex = nullptr;
      if (HRESULT q = res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&tex)); FAILED(q)) {
        out = base::Fail(StepError("the display's picture", q));
      } else {
        Unmap();
        if (staging_ != nullptr && frame_ == nullptr) {
          g_.context_->CopyResource(staging_, tex);
        } else {
          g_.context_->CopyResource(frame_, tex);
          fresh_ = true;
        }
        tex->Release();
        got_ = Clock::now();
        shown_ = got_ - SinceCounter(info.LastPresentTime.QuadPart);
        out = true;
      }
    }
    res->Release();
    dup_->ReleaseFrame();
    return out;
  }

  base::Status ReadOnly() override {
    if (staging_ == nullptr) {
      auto s = g_.Texture(w_, h_, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
      if (!s) return base::Fail(s.error());
      staging_ = *s;
    }
    Free(frame_);
    fresh_ = false;
    return base::Ok();
  }

  base::Result<Pixels> GetPixels() override {
    if (staging_ == nullptr) {
      auto s = g_.Texture(w_, h_, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
      if (!s) return base::Fail(s.error());
      staging_ = *s;
      fresh_ = frame_ != nullptr;
    }
    Unmap();
    if (fresh_ && frame_ != nullptr) {
      g_.context_->CopyResource(staging_, frame_);
      fresh_ = false;
    }
    D3D11_MAPPED_SUBRESOURCE m{};
    if (HRESULT hr = g_.context_->Map(staging_, 0, D3D11_MAP_READ, 0, &m); FAILED(hr)) {
      if (static_cast<uint32_t>(hr) == 0x887A0005u || static_cast<uint32_t>(hr) == 0x887A0007u) {
        return base::Fail(ErrLost());
      }
      return base::Fail(StepError("reading the display's picture", hr));
    }
    mapped_ = true;
    return Pixels{static_cast<const uint8_t*>(m.pData), static_cast<int>(m.RowPitch)};
  }

  void* Texture() override { return frame_; }
  std::pair<Clock::time_point, Clock::time_point> Times() override { return {shown_, got_}; }

 private:
  void Unmap() {
    if (mapped_ && staging_ != nullptr) g_.context_->Unmap(staging_, 0);
    mapped_ = false;
  }

  DxgiGraphics& g_;
  int w_, h_;
  IDXGIOutputDuplication* dup_ = nullptr;
  ID3D11Texture2D* frame_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  bool mapped_ = false;
  bool fresh_ = false;
  Clock::time_point shown_{}, got_{};
};

class VideoConverter final : public Converter {
 public:
  VideoConverter(DxgiGraphics& g, int w, int h) : g_(g), w_(w), h_(h) {}
  ~VideoConverter() override { Close(); }

  base::Status Open(int sw, int sh, int fps) {
    if (HRESULT hr = g_.device_->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(&device_));
        FAILED(hr)) {
      return base::Fail(base::Error::Wrap("this graphics card has no video converter", HResultError(hr)));
    }
    if (HRESULT hr = g_.context_->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(&context_));
        FAILED(hr)) {
      return base::Fail(base::Error::Wrap("this graphics card has no video converter", HResultError(hr)));
    }
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC d{};
    d.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    d.InputFrameRate = {static_cast<UINT>(fps), 1};
    d.InputWidth = static_cast<UINT>(sw);
    d.InputHeight = static_cast<UINT>(sh);
    d.OutputFrameRate = {static_cast<UINT>(fps), 1};
    d.OutputWidth = static_cast<UINT>(w_);
    d.OutputHeight = static_cast<UINT>(h_);
    d.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    if (HRESULT hr = device_->CreateVideoProcessorEnumerator(&d, &enumerator_); FAILED(hr)) {
      return base::Fail(StepError("the video converter's formats", hr));
    }
    if (HRESULT hr = device_->CreateVideoProcessor(enumerator_, 0, &processor_); FAILED(hr)) {
      return base::Fail(StepError("the video converter", hr));
    }
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE in{}, out{};
    out.YCbCr_Matrix = 1;
    out.Nominal_Range = 1;
    context_->VideoProcessorSetStreamColorSpace(processor_, 0, &in);
    context_->VideoProcessorSetOutputColorSpace(processor_, &out);
    context_->VideoProcessorSetStreamFrameFormat(processor_, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    context_->VideoProcessorSetStreamAutoProcessingMode(processor_, 0, FALSE);
    UINT bind = 0x420;
    for (auto& slot : out_) {
      for (;;) {
        auto t = g_.Texture(w_, h_, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, bind, 0);
        base::Status made = t ? base::Ok() : base::Status(base::Fail(t.error()));
        if (t) {
          slot.texture = *t;
          D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC vd{};
          vd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
          if (HRESULT hr = device_->CreateVideoProcessorOutputView(slot.texture, enumerator_, &vd, &slot.view);
              FAILED(hr)) {
            Free(slot.texture);
            made = base::Fail(StepError("the converter's output", hr));
          }
        }
        if (made) break;
        if (bind == 0x20) return made;
        bind = 0x20;
      }
    }
    return base::Ok();
  }

  base::Result<void*> Convert(void* texture) override {
    auto* tex = static_cast<ID3D11Texture2D*>(texture);
    if (tex == nullptr) return base::Fail(ErrLost());
    if (tex != input_of_) {
      Free(input_);
      input_of_ = nullptr;
      D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC vd{};
      vd.FourCC = 0;
      vd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
      if (HRESULT hr = device_->CreateVideoProcessorInputView(tex, enumerator_, &vd, &input_); FAILED(hr)) {
        return base::Fail(StepError("the converter's input", hr));
      }
      input_of_ = tex;
    }
    Slot& slot = out_[turn_];
    turn_ = (turn_ + 1) % 3;
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = input_;
    const HRESULT hr = context_->VideoProcessorBlt(processor_, slot.view, 0, 1, &stream);
    if (static_cast<uint32_t>(hr) == 0x887A0005u || static_cast<uint32_t>(hr) == 0x887A0007u) {
      return base::Fail(ErrLost());
    }
    if (FAILED(hr)) return base::Fail(StepError("converting the picture", hr));
    g_.context_->Flush();
    return static_cast<void*>(slot.texture);
  }

  void Forget() override {
    Free(input_);
    input_of_ = nullptr;
  }
  int w() const override { return w_; }
  int h() const override { return h_; }
  void Close() override {
    Forget();
    for (auto& s : out_) {
      Free(s.view);
      Free(s.texture);
    }
    Free(processor_);
    Free(enumerator_);
    Free(context_);
    Free(device_);
  }

 private:
  struct Slot {
    ID3D11Texture2D* texture = nullptr;
    ID3D11VideoProcessorOutputView* view = nullptr;
  };
  DxgiGraphics& g_;
  int w_, h_;
  ID3D11VideoDevice* device_ = nullptr;
  ID3D11VideoContext* context_ = nullptr;
  ID3D11VideoProcessorEnumerator* enumerator_ = nullptr;
  ID3D11VideoProcessor* processor_ = nullptr;
  ID3D11VideoProcessorInputView* input_ = nullptr;
  ID3D11Texture2D* input_of_ = nullptr;
  Slot out_[3];
  int turn_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Graphics>> OpenDxgiGraphics(const std::string& device) {
  auto create = Procedure(L"dxgi.dll", "CreateDXGIFactory1");
  if (!create) return base::Fail(create.error());
  using CreateFn = HRESULT(WINAPI*)(REFIID, void**);
  IDXGIFactory1* factory = nullptr;
  if (HRESULT hr = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(*create))(__uuidof(IDXGIFactory1),
                                                                                reinterpret_cast<void**>(&factory));
      FAILED(hr)) {
    return base::Fail(StepError("CreateDXGIFactory1", hr));
  }
  auto g = std::make_unique<DxgiGraphics>();
  for (UINT a = 0; g->output_ == nullptr; ++a) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(factory->EnumAdapters1(a, &adapter))) break;
    for (UINT o = 0;; ++o) {
      IDXGIOutput* output = nullptr;
      if (FAILED(adapter->EnumOutputs(o, &output))) break;
      DXGI_OUTPUT_DESC desc{};
      output->GetDesc(&desc);
      std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(desc.DeviceName), sizeof desc.DeviceName);
      if (Utf16At(name, 0, 32) == device) {
        g->output_ = output;
        g->adapter_ = adapter;
        adapter->AddRef();
        break;
      }
      output->Release();
    }
    adapter->Release();
  }
  factory->Release();
  if (g->output_ == nullptr) return base::Failf("no graphics card shows %s", device);
  DXGI_ADAPTER_DESC1 ad{};
  g->adapter_->GetDesc1(&ad);
  g->name_ = Utf16At({reinterpret_cast<const uint8_t*>(ad.Description), sizeof ad.Description}, 0, 128);
  g->vendor_ = ad.VendorId;
  g->software_ = (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || ad.VendorId == 0x1414;
  if (base::Status st = g->MakeDevice(); !st) {
    g->Close();
    return base::Fail(st.error());
  }
  return std::unique_ptr<Graphics>(std::move(g));
}

base::Result<std::unique_ptr<Source>> NewDxgiDuplication(Graphics& g, int w, int h) {
  auto d = std::make_unique<Duplication>(static_cast<DxgiGraphics&>(g), w, h);
  if (base::Status st = d->Open(); !st) return base::Fail(st.error());
  return std::unique_ptr<Source>(std::move(d));
}

base::Result<std::unique_ptr<Converter>> NewVideoConverter(Graphics& g, int sw, int sh, int w, int h, int fps) {
  auto c = std::make_unique<VideoConverter>(static_cast<DxgiGraphics&>(g), w, h);
  if (base::Status st = c->Open(sw, sh, fps); !st) return base::Fail(st.error());
  return std::unique_ptr<Converter>(std::move(c));
}

}  // namespace quillmere::winscreen
