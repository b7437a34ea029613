// Media Foundation through mfplat.dll, loaded when first needed: start-up,
// encoder lists, Microsoft's H.264 encoder, the DXGI device manager, and each
// transform behind the driver's Transform.

#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "core/base/format.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/errors.h"
#include "platform/windows/winscreen/mf_windows.h"

namespace quillmere::winscreen {
namespace {

// A GUID from its 36-character text; a bad text is a fault of this file.
GUID G(const char* t) {
  auto hex = [&](int from, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = t[from + i];
      v = v * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<unsigned long>(hex(0, 8));
  g.Data2 = static_cast<unsigned short>(hex(9, 4));
  g.Data3 = static_cast<unsigned short>(hex(14, 4));
  g.Data4[0] = static_cast<unsigned char>(hex(19, 2));
  g.Data4[1] = static_cast<unsigned char>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(hex(24 + 2 * i, 2));
  return g;
}

const GUID kMajorType = G("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");
const GUID kSubtype = G("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");
const GUID kFrameSize = G("1652c33d-d6b2-4012-b834-72030849a37d");
const GUID kFrameRate = G("c459a2e8-3d2c-4e44-b132-fee5156c7bb0");
const GUID kAspect = G("c6376a1e-8d0a-4027-be45-6d9a0ad39bb6");
const GUID kInterlace = G("e2724bb8-e676-4806-b4b2-a8d6efb44ccd");
const GUID kAvgBitrate = G("20332624-fb0d-4d9e-bd0d-cbf6786c102e");
const GUID kProfile = G("ad76a80b-2d5c-4e0b-b375-64e520137036");
const GUID kNominalRange = G("c21b8ee5-b956-4071-8daf-325edf5cab11");
const GUID kYuvMatrix = G("3e23d450-2c75-4d25-a00e-b91670d12327");
const GUID kPrimaries = G("dbfbe4d7-0740-4ee0-8192-850ab0e21935");
const GUID kTransfer = G("5fb0fce9-be5c-4935-a811-ec838f8eed93");
const GUID kSequenceHeader = G("3c036de7-3ad0-4c9e-9216-ee6d6ac21cb3");
const GUID kVideo = G("73646976-0000-0010-8000-00aa00389b71");
const GUID kH264 = G("34363248-0000-0010-8000-00aa00389b71");
const GUID kHevc = G("43564548-0000-0010-8000-00aa00389b71");
const GUID kNv12 = G("3231564e-0000-0010-8000-00aa00389b71");
const GUID kEncoderCategory = G("f79eac7d-e545-4387-bdee-d647d7bde42a");
const GUID kFriendlyName = G("314ffbae-5b41-4c95-9c19-4e7d586face3");
const GUID kVendorId = G("3aecb0cc-035b-4bcc-8185-2b8d551ef3af");
const GUID kAsync = G("f81a699a-649a-497d-8c73-29f8fed6ad7a");
const GUID kAsyncUnlock = G("e5666d6b-3422-4eb6-a421-da7db1f8e207");
const GUID kLowLatency = G("9c27891a-ed7a-40e1-88e8-b22727a024ee");
const GUID kD3D11Aware = G("206b4fc8-fcf9-4c51-afe3-9764369e33a0");
const GUID kSoftwareClass = G("6ca50344-051a-4ded-9779-a43305165e35");
const GUID kTransformIid = G("bf94c121-5b05-4e6f-8000-ba598961414d");
const GUID kEventsIid = G("2cd0bd52-bcd5-4b89-b62c-eadc0c031e7d");
const GUID kCodecIid = G("901db4c7-31ce-41a2-85dc-8fa0bf41b8da");
const GUID kTextureIid = G("6f15aaf2-d208-4e89-9ab4-489535d34f9c");

GUID SettingGuid(mf::Setting s) {
  switch (s) {
    case mf::Setting::kRateControlMode: return G("1c0608e9-370c-4710-8a58-cb6181c42423");
    case mf::Setting::kMeanBitRate: return G("f7222374-2144-4815-b550-a37f8e12ee52");
    case mf::Setting::kMaxBitRate: return G("9651eae4-39b9-4ebf-85ef-d7f444ec7465");
    case mf::Setting::kLowLatency: return G("9c27891a-ed7a-40e1-88e8-b22727a024ee");
    case mf::Setting::kBPictureCount: return G("8d390aac-dc5c-4200-b57f-814d04babab2");
    case mf::Setting::kGopSize: return G("95f31b26-95a4-41aa-9303-246a7fc6eef1");
    case mf::Setting::kQualityVsSpeed: return G("98332df8-03cd-476b-89fa-3f9e442dec9f");
    case mf::Setting::kForceKeyFrame: return G("398c1b98-8353-475a-9ef2-8f265d260345");
  }
  return GUID{};
}

// The procedures of mfplat.dll.
struct Plat {
  HMODULE dll = nullptr;
  HRESULT(WINAPI* startup)(ULONG, DWORD) = nullptr;
  HRESULT(WINAPI* shutdown)() = nullptr;
  HRESULT(WINAPI* enumEx)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*, IMFActivate***,
                          UINT32*) = nullptr;
  HRESULT(WINAPI* mediaType)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* memoryBuffer)(DWORD, IMFMediaBuffer**) = nullptr;
  HRESULT(WINAPI* sample)(IMFSample**) = nullptr;
  HRESULT(WINAPI* surfaceBuffer)(REFIID, IUnknown*, UINT, BOOL, IMFMediaBuffer**) = nullptr;
  HRESULT(WINAPI* deviceManager)(UINT*, IMFDXGIDeviceManager**) = nullptr;
  DWORD load_error = 0;
};

const Plat& Mfplat() {
  static const Plat p = [] {
    Plat p;
    p.dll = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (p.dll == nullptr) {
      p.load_error = GetLastError();
      return p;
    }
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(p.dll, name)));
    };
    get(p.startup, "MFStartup");
    get(p.shutdown, "MFShutdown");
    get(p.enumEx, "MFTEnumEx");
    get(p.mediaType, "MFCreateMediaType");
    get(p.memoryBuffer, "MFCreateMemoryBuffer");
    get(p.sample, "MFCreateSample");
    get(p.surfaceBuffer, "MFCreateDXGISurfaceBuffer");
    get(p.deviceManager, "MFCreateDXGIDeviceManager");
    return p;
  }();
  return p;
}

template <class T>
void Free(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

std::string StringAttribute(IMFAttributes* a, const GUID& key) {
  WCHAR* text = nullptr;
  UINT32 n = 0;
  if (FAILED(a->GetAllocatedString(key, &text, &n)) || text == nullptr) return "";
  std::string out = Utf16At({reinterpret_cast<const uint8_t*>(text), size_t(n) * 2}, 0, n);
  CoTaskMemFree(text);
  return out;
}

base::Result<IMFSample*> NewSample(size_t size, std::span<const uint8_t> data) {
  const Plat& p = Mfplat();
  if (p.memoryBuffer == nullptr || p.sample == nullptr) return base::Fail("MFCreateMemoryBuffer isn't to be had here");
  IMFMediaBuffer* buf = nullptr;
  if (HRESULT hr = p.memoryBuffer(static_cast<DWORD>(std::max<size_t>({size, data.size(), 1})), &buf); FAILED(hr)) {
    return base::Fail(StepError("MFCreateMemoryBuffer", hr));
  }
  if (!data.empty()) {
    BYTE* dst = nullptr;
    if (HRESULT hr = buf->Lock(&dst, nullptr, nullptr); FAILED(hr)) {
      buf->Release();
      return base::Fail(StepError("a picture's memory", hr));
    }
    std::memcpy(dst, data.data(), data.size());
    buf->Unlock();
    buf->SetCurrentLength(static_cast<DWORD>(data.size()));
  }
  IMFSample* s = nullptr;
  if (HRESULT hr = p.sample(&s); FAILED(hr)) {
    buf->Release();
    return base::Fail(StepError("MFCreateSample", hr));
  }
  HRESULT hr = s->AddBuffer(buf);
  buf->Release();
  if (FAILED(hr)) {
    s->Release();
    return base::Fail(StepError("a sample's buffer", hr));
  }
  return s;
}

class MfTransform final : public Transform {
 public:
  MfTransform(IMFTransform* t, IMFActivate* activate) : t_(t), activate_(activate) {
    if (FAILED(t_->GetAttributes(&attrs_))) attrs_ = nullptr;
  }
  ~MfTransform() override { Shutdown(); }

  bool HasAttributes() override { return attrs_ != nullptr; }
  bool Async() override {
    UINT32 v = 0;
    return attrs_ != nullptr && SUCCEEDED(attrs_->GetUINT32(kAsync, &v)) && v != 0;
  }
  void UnlockAsync() override { attrs_->SetUINT32(kAsyncUnlock, 1); }
  base::Status TakeEvents() override {
    if (HRESULT hr = t_->QueryInterface(kEventsIid, reinterpret_cast<void**>(&events_)); FAILED(hr)) {
      return base::Fail(StepError("QueryInterface", hr));
    }
    return base::Ok();
  }
  void SetLowLatency() override { attrs_->SetUINT32(kLowLatency, 1); }
  bool D3D11Aware() override {
    UINT32 v = 0;
    return attrs_ != nullptr && SUCCEEDED(attrs_->GetUINT32(kD3D11Aware, &v)) && v != 0;
  }
  HResult SetD3DManager(void* manager) override {
    return t_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager));
  }
  bool TakeCodec() override { return SUCCEEDED(t_->QueryInterface(kCodecIid, reinterpret_cast<void**>(&codec_))); }
  HResult SetValue(mf::Setting setting, uint32_t value) override {
    if (codec_ == nullptr) return mf::kNotImpl;
    VARIANT v;
    VariantInit(&v);
    if (setting == mf::Setting::kLowLatency) {
      v.vt = VT_BOOL;
      v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v.vt = VT_UI4;
      v.ulVal = value;
    }
    const GUID key = SettingGuid(setting);
    return codec_->SetValue(&key, &v);
  }
  base::Result<HResult> SetOutputType(const mf::MediaType& t) override {
    auto type = MakeType(t);
    if (!type) return base::Fail(type.error());
    HRESULT hr = t_->SetOutputType(0, *type, 0);
    (*type)->Release();
    return hr;
  }
  base::Result<HResult> SetInputType(const mf::MediaType& t) override {
    auto type = MakeType(t);
    if (!type) return base::Fail(type.error());
    HRESULT hr = t_->SetInputType(0, *type, 0);
    (*type)->Release();
    return hr;
  }
  void TakeFirstOutputType() override {
    IMFMediaType* type = nullptr;
    if (SUCCEEDED(t_->GetOutputAvailableType(0, 0, &type)) && type != nullptr) {
      t_->SetOutputType(0, type, 0);
      type->Release();
    }
  }
  HResult OutputStreamInfo(mf::StreamInfo* info) override {
    MFT_OUTPUT_STREAM_INFO i{};
    HRESULT hr = t_->GetOutputStreamInfo(0, &i);
    info->flags = i.dwFlags;
    info->size = i.cbSize;
    info->alignment = i.cbAlignment;
    return hr;
  }
  base::Bytes SequenceHeader() override {
    IMFMediaType* type = nullptr;
    if (FAILED(t_->GetOutputCurrentType(0, &type)) || type == nullptr) return {};
    base::Bytes out;
    UINT32 size = 0;
    if (SUCCEEDED(type->GetBlobSize(kSequenceHeader, &size)) && size > 0) {
      out.resize(size);
      if (FAILED(type->GetBlob(kSequenceHeader, out.data(), size, &size))) out.clear();
      out.resize(std::min<size_t>(out.size(), size));
    }
    type->Release();
    return out;
  }
  HResult ProcessMessage(uint32_t m, void* param) override {
    return t_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(m), reinterpret_cast<ULONG_PTR>(param));
  }
  base::Result<HResult> ProcessInput(const mf::Sample& s) override {
    IMFSample* sample = nullptr;
    if (s.texture != nullptr) {
      const Plat& p = Mfplat();
      if (p.surfaceBuffer == nullptr) return base::Fail("MFCreateDXGISurfaceBuffer isn't to be had here");
      IMFMediaBuffer* buf = nullptr;
      if (HRESULT hr = p.surfaceBuffer(kTextureIid, static_cast<IUnknown*>(s.texture), 0, FALSE, &buf); FAILED(hr)) {
        return base::Fail(StepError("a picture on the graphics card", hr));
      }
      buf->SetCurrentLength(static_cast<DWORD>(s.length));
      auto made = NewSample(0, {});
      if (!made) {
        buf->Release();
        return base::Fail(made.error());
      }
      // The empty memory buffer of NewSample gives way to the texture's.
      (*made)->RemoveAllBuffers();
      (*made)->AddBuffer(buf);
      buf->Release();
      sample = *made;
    } else {
      auto made = NewSample(s.bytes.size(), s.bytes);
      if (!made) return base::Fail(made.error());
      sample = *made;
    }
    sample->SetSampleTime(s.time);
    sample->SetSampleDuration(s.duration);
    HRESULT hr = t_->ProcessInput(0, sample, 0);
    sample->Release();
    return hr;
  }
  base::Result<mf::Output> ProcessOutput(size_t alloc) override {
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    if (alloc > 0) {
      auto s = NewSample(alloc, {});
      if (!s) return base::Fail(s.error());
      out.pSample = *s;
    }
    DWORD status = 0;
    const HRESULT hr = t_->ProcessOutput(0, 1, &out, &status);
    Free(out.pEvents);
    mf::Output o;
    o.hr = hr;
    if (SUCCEEDED(hr) && out.pSample != nullptr) {
      IMFMediaBuffer* buf = nullptr;
      if (HRESULT c = out.pSample->ConvertToContiguousBuffer(&buf); FAILED(c)) {
        Free(out.pSample);
        return base::Fail(StepError("the encoded frame", c));
      }
      BYTE* data = nullptr;
      DWORD length = 0;
      if (HRESULT l = buf->Lock(&data, nullptr, &length); FAILED(l)) {
        buf->Release();
        Free(out.pSample);
        return base::Fail(StepError("the encoded frame's bytes", l));
      }
      o.sample = true;
      o.bytes.assign(data, data + length);
      buf->Unlock();
      buf->Release();
    }
    Free(out.pSample);
    return o;
  }
  HResult GetEvent(mf::Event* e) override {
    if (events_ == nullptr) return mf::kNoEvents;
    IMFMediaEvent* ev = nullptr;
    HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev);
    if (FAILED(hr)) return hr;
    MediaEventType type = 0;
    HRESULT status = S_OK;
    ev->GetType(&type);
    ev->GetStatus(&status);
    ev->Release();
    e->type = type;
    e->status = status;
    return S_OK;
  }
  void Shutdown() override {
    Free(events_);
    Free(codec_);
    Free(attrs_);
    Free(t_);
    if (activate_ != nullptr) {
      activate_->ShutdownObject();
      activate_->Release();
      activate_ = nullptr;
    }
  }

 private:
  base::Result<IMFMediaType*> MakeType(const mf::MediaType& t) {
    const Plat& p = Mfplat();
    IMFMediaType* type = nullptr;
    if (p.mediaType == nullptr) return base::Fail("MFCreateMediaType isn't to be had here");
    if (HRESULT hr = p.mediaType(&type); FAILED(hr)) return base::Fail(StepError("MFCreateMediaType", hr));
    type->SetGUID(kMajorType, kVideo);
    type->SetGUID(kSubtype, t.subtype == mf::Subtype::kH264 ? kH264 : t.subtype == mf::Subtype::kHevc ? kHevc : kNv12);
    type->SetUINT64(kFrameSize, (uint64_t(t.w) << 32) | uint32_t(t.h));
    type->SetUINT64(kFrameRate, (uint64_t(t.fps) << 32) | 1u);
    type->SetUINT64(kAspect, (uint64_t(1) << 32) | 1u);
    type->SetUINT32(kInterlace, 2);
    if (t.kbps > 0) type->SetUINT32(kAvgBitrate, uint32_t(t.kbps) * 1000);
    if (t.profile > 0) type->SetUINT32(kProfile, uint32_t(t.profile));
    if (t.colour) {
      type->SetUINT32(kNominalRange, 2);
      type->SetUINT32(kYuvMatrix, 1);
      type->SetUINT32(kPrimaries, 2);
      type->SetUINT32(kTransfer, 5);
    }
    return type;
  }

  IMFTransform* t_ = nullptr;
  IMFActivate* activate_ = nullptr;
  IMFAttributes* attrs_ = nullptr;
  IMFMediaEventGenerator* events_ = nullptr;
  ICodecAPI* codec_ = nullptr;
};

class MfActivation final : public Activation {
 public:
  explicit MfActivation(IMFActivate* a) : a_(a) {}
  ~MfActivation() override { Free(a_); }
  base::Result<std::unique_ptr<Transform>> Activate() override {
    IMFTransform* t = nullptr;
    if (HRESULT hr = a_->ActivateObject(kTransformIid, reinterpret_cast<void**>(&t)); FAILED(hr)) {
      return base::Fail(HResultError(hr));
    }
    a_->AddRef();  // the transform shuts its activation down when it ends
    return std::unique_ptr<Transform>(std::make_unique<MfTransform>(t, a_));
  }

 private:
  IMFActivate* a_;
};

class WindowsMedia final : public Media {
 public:
  base::Result<std::function<void()>> Start() override {
    const Plat& p = Mfplat();
    if (p.dll == nullptr || p.startup == nullptr || p.shutdown == nullptr) {
      return base::Fail(base::Error::WithCause(
          base::Sprintf("%w: no Media Foundation (an N or KN edition needs Microsoft's Media Feature Pack): %s",
                        ErrNoVideo(), base::Sprintf("mfplat.dll: error %d", p.load_error)),
          ErrNoVideo()));
    }
    if (HRESULT hr = p.startup(0x20070, 1); FAILED(hr)) return base::Fail(StepError("MFStartup", hr));
    return std::function<void()>([shutdown = p.shutdown] { shutdown(); });
  }

  std::vector<Found> Find(bool hevc, bool hardware) override {
    std::vector<Found> out;
    const Plat& p = Mfplat();
    if (p.enumEx == nullptr) return out;
    MFT_REGISTER_TYPE_INFO type{kVideo, hevc ? kHevc : kH264};
    IMFActivate** list = nullptr;
    UINT32 count = 0;
    if (FAILED(p.enumEx(kEncoderCategory, hardware ? 0x44 : 0x41, nullptr, &type, &list, &count)) || list == nullptr) {
      return out;
    }
    for (UINT32 i = 0; i < count; ++i) {
      Found f;
      f.name = StringAttribute(list[i], kFriendlyName);
      f.vendor = StringAttribute(list[i], kVendorId);
      for (char& c : f.vendor) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      f.activate = std::make_shared<MfActivation>(list[i]);
      out.push_back(std::move(f));
    }
    CoTaskMemFree(list);
    return out;
  }

  base::Result<std::unique_ptr<Transform>> CreateSoftware() override {
    IMFTransform* t = nullptr;
    if (HRESULT hr = CoCreateInstance(kSoftwareClass, nullptr, CLSCTX_INPROC_SERVER, kTransformIid,
                                      reinterpret_cast<void**>(&t));
        FAILED(hr)) {
      return base::Fail(StepError("CoCreateInstance", hr));
    }
    return std::unique_ptr<Transform>(std::make_unique<MfTransform>(t, nullptr));
  }

  base::Result<std::shared_ptr<void>> DeviceManager(void* device) override {
    const Plat& p = Mfplat();
    if (p.deviceManager == nullptr) return base::Fail("MFCreateDXGIDeviceManager isn't to be had here");
    UINT token = 0;
    IMFDXGIDeviceManager* m = nullptr;
    if (HRESULT hr = p.deviceManager(&token, &m); FAILED(hr)) return base::Fail(StepError("MFCreateDXGIDeviceManager", hr));
    if (HRESULT hr = m->ResetDevice(static_cast<IUnknown*>(device), token); FAILED(hr)) {
      m->Release();
      return base::Fail(StepError("the encoder's Direct3D device", hr));
    }
    return std::shared_ptr<void>(m, [](void* v) { static_cast<IMFDXGIDeviceManager*>(v)->Release(); });
  }
};

}  // namespace

Media& WindowsMediaFoundation() {
  static WindowsMedia* media = new WindowsMedia;
  return *media;
}

}  // namespace quillmere::winscreen
