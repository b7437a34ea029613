#include "features/sound/loopback.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "features/sound/convert.h"

namespace quillmere::sound {

namespace {

// The identifiers, spelled out so the build needs no import library for them.
constexpr CLSID kEnumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kEnumeratorIid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID kAudioClientIid = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
constexpr IID kCaptureClientIid = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms in units of 100 ns
constexpr DWORD kLoopbackFlag = 0x20000;             // AUDCLNT_STREAMFLAGS_LOOPBACK
constexpr DWORD kSilentFlag = 2;                     // AUDCLNT_BUFFERFLAGS_SILENT

base::Status Failed(HRESULT hr, const char* what) {
  if (hr >= 0) return base::Ok();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  const base::Error cause(code);
  return base::Fail(base::Errorf("%s: %w", what, cause));
}

template <class T>
void Release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

struct Open {
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  Format format;
  std::wstring device;
  bool open() const { return client != nullptr; }
  void Close() {
    if (capture != nullptr && client != nullptr) client->Stop();
    Release(capture);
    Release(client);
    device.clear();
  }
};

// The default output device, which the caller releases, and its id.
base::Result<IMMDevice*> DefaultDevice(IMMDeviceEnumerator* e, std::wstring& id) {
  IMMDevice* dev = nullptr;
  if (auto s = Failed(e->GetDefaultAudioEndpoint(eRender, eConsole, &dev), "the default output device"); !s) {
    return base::Fail(s.error());
  }
  LPWSTR text = nullptr;
  if (auto s = Failed(dev->GetId(&text), "the device's id"); !s) {
    dev->Release();
    return base::Fail(s.error());
  }
  id = text;
  CoTaskMemFree(text);
  return dev;
}

base::Status OpenLoopback(IMMDeviceEnumerator* e, Open& out) {
  std::wstring id;
  auto dev = DefaultDevice(e, id);
  if (!dev) return base::Fail(dev.error());
  Open o;
  o.device = id;
  void* client = nullptr;
  base::Status st = Failed((*dev)->Activate(kAudioClientIid, CLSCTX_ALL, nullptr, &client), "the device's audio client");
  (*dev)->Release();
  if (!st) return st;
  o.client = static_cast<IAudioClient*>(client);
  WAVEFORMATEX* mix = nullptr;
  st = Failed(o.client->GetMixFormat(&mix), "the device's format");
  if (st) {
    const size_t size = sizeof(WAVEFORMATEX) + (mix->wFormatTag == WAVE_FORMAT_PCM ? 0 : mix->cbSize);
    auto format = ReadMixFormat({reinterpret_cast<const uint8_t*>(mix), size});
    if (!format) {
      st = base::Fail(format.error());
    } else {
      o.format = *format;
      st = Failed(o.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlag, kBufferDuration, 0, mix, nullptr),
                  "recording the device");
    }
  }
  if (mix != nullptr) CoTaskMemFree(mix);
  if (st) {
    void* cap = nullptr;
    st = Failed(o.client->GetService(kCaptureClientIid, &cap), "the recording's reader");
    if (st) o.capture = static_cast<IAudioCaptureClient*>(cap);
  }
  if (st) st = Failed(o.client->Start(), "starting the recording");
  if (!st) {
    o.Close();
    return st;
  }
  out = o;
  return base::Ok();
}

base::Status ReadPackets(Open& o, Chunker& chunker, base::Clock::time_point at, const Deliver& deliver) {
  const size_t frame = static_cast<size_t>(o.format.channels) * static_cast<size_t>(o.format.bits) / 8;
  for (;;) {
    UINT32 next = 0;
    if (auto s = Failed(o.capture->GetNextPacketSize(&next), "the next packet"); !s) return s;
    if (next == 0) return base::Ok();
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (auto s = Failed(o.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), "reading a packet"); !s) {
      return s;
    }
    if (frames != 0 && data != nullptr) {
      chunker.Packet({data, frames * frame}, (flags & kSilentFlag) != 0, at, deliver);
    }
    if (auto s = Failed(o.capture->ReleaseBuffer(frames), "releasing a packet"); !s) return s;
  }
}

// "2s", "500ms": a wait as the log shows it.
std::string Seconds(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? base::Sprintf("%ds", ms / 1000) : base::Sprintf("%dms", ms);
}

struct Task {
  std::atomic<bool> stop{false};
};

// A recorder's recordings, joined when it goes.
struct Recordings {
  std::mutex mu;
  std::vector<std::weak_ptr<Task>> tasks;
  base::TaskGroup group;
  ~Recordings() {
    {
      std::lock_guard lock(mu);
      for (const auto& w : tasks) {
        if (auto t = w.lock()) t->stop.store(true);
      }
    }
    group.Wait();
  }
};

void Run(Task& task, Deliver deliver, LoopbackTimes times, std::promise<base::Status> started) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IMMDeviceEnumerator* e = nullptr;
  void* made = nullptr;
  if (auto s = Failed(CoCreateInstance(kEnumeratorClass, nullptr, CLSCTX_ALL, kEnumeratorIid, &made),
                      "creating the device enumerator");
      !s) {
    started.set_value(base::Fail(base::Errorf("Windows's sound devices: %w", s.error())));
    if (SUCCEEDED(com)) CoUninitialize();
    return;
  }
  e = static_cast<IMMDeviceEnumerator*>(made);
  started.set_value(base::Ok());

  Open o;
  std::unique_ptr<Chunker> chunker;
  base::Clock::time_point retry_at{}, checked{};
  std::string last_error;
  while (!task.stop.load()) {
    const auto now = base::Clock::now();
    if (o.open() && now - checked >= times.device_check) {
      std::wstring id;
      auto dev = DefaultDevice(e, id);
      if (dev) (*dev)->Release();
      if (!dev || id != o.device) {
        base::Log("audio: another output device is the default now; following it");
        o.Close();
      }
      checked = now;
    }
    if (!o.open() && now >= retry_at) {
      if (base::Status s = OpenLoopback(e, o); !s) {
        retry_at = now + times.retry;
        if (s.error().message() != last_error) {
          base::Logf("audio: no output device to record yet (%v); trying again every %v", s.error(),
                     Seconds(times.retry));
          last_error = s.error().message();
        }
      } else {
        chunker = std::make_unique<Chunker>(o.format);
        base::Logf("audio: recording the output device's mix (%d Hz, %d channels, %d-bit%s)", o.format.rate,
                   o.format.channels, o.format.bits, o.format.is_float ? " float" : "");
        checked = now;
        last_error.clear();
      }
    }
    if (o.open()) {
      if (base::Status s = ReadPackets(o, *chunker, now, deliver); !s) {
        base::Logf("audio: the output device changed (%v); following it", s.error());
        o.Close();
        retry_at = now + times.reopen;
      }
    }
    std::this_thread::sleep_until(now + times.poll);
  }
  o.Close();
  e->Release();
  if (SUCCEEDED(com)) CoUninitialize();
}

base::Result<Stop> Record(Recordings& recordings, Deliver deliver, LoopbackTimes times) {
  auto task = std::make_shared<Task>();
  std::promise<base::Status> started;
  auto first = started.get_future();
  {
    std::lock_guard lock(recordings.mu);
    std::erase_if(recordings.tasks, [](const std::weak_ptr<Task>& w) { return w.expired(); });
    recordings.tasks.push_back(task);
  }
  auto promise = std::make_shared<std::promise<base::Status>>(std::move(started));
  recordings.group.Spawn([t = task, deliver = std::move(deliver), times, promise]() mutable {
    Run(*t, std::move(deliver), times, std::move(*promise));
  });
  if (base::Status s = first.get(); !s) return base::Fail(s.error());
  // Stop returns at once: the task ends on its own, and the recorder joins it.
  return Stop([task] { task->stop.store(true); });
}

}  // namespace

Recorder LoopbackRecorder(LoopbackTimes times) {
  auto recordings = std::make_shared<Recordings>();
  return [recordings, times](Deliver deliver) { return Record(*recordings, std::move(deliver), times); };
}

}  // namespace quillmere::sound
