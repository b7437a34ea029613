// The capture-encode stream at 1920×1080 and 60 fps over the substitute
// system (a desktop repainted 60 times a second, libx264 behind the
// substitute transform) beside the same encoder fed the same pictures alone:
// frames, drops, and the time each picture takes before the network.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base/log.h"
#include "platform/windows/winscreen/convert.h"
#include "platform/windows/winscreen/fake_system.h"
#include "platform/windows/winscreen/winscreen.h"
#include "platform/windows/winscreen/x264_testing.h"

namespace {

using namespace quillmere;
using namespace quillmere::winscreen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Quiet : public base::LogOutput {
 public:
  void WriteLog(std::string_view) override {}
};

double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  const int w = 1920, h = 1080, fps = 60;
  const auto run = 10s;
  base::SetLogOutput(std::make_shared<Quiet>());

  // The encoder alone: the same pictures, already NV12, straight into libx264.
  double alone_ms = 0;
  {
    testing::X264 x(w, h, fps, 15000, 0);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    const int n = 300;
    std::chrono::nanoseconds total{0};
    for (int i = 0; i < n; ++i) {
      const base::Bytes px = Pattern(w, h, i);
      ShrinkToNV12(nv12, px.data(), w, h, w * 4, 1);
      const auto t0 = Clock::now();
      x.Encode(nv12, i == 0);
      total += Clock::now() - t0;
    }
    alone_ms = Ms(total) / n;
  }

  auto sys = std::make_shared<testing::FakeSystem>();
  sys->monitors[0].w = w;
  sys->monitors[0].h = h;
  sys->media.codec = [](int cw, int ch, int cfps, int kbps) {
    auto x = std::make_shared<testing::X264>(cw, ch, cfps, kbps, 0);
    return [x](std::span<const uint8_t> nv12, bool key) { return x->Encode(nv12, key); };
  };
  Config c;
  c.system = sys;
  auto screen = Screen::New(c);
  if (!screen) return 1;
  auto session = std::static_pointer_cast<Session>(*(*screen)->Open());
  host::video::Options o;
  o.bitrate_kbps = 15000;
  o.key_every = 600;
  o.fps = fps;
  auto enc = session->Encode(o);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().message().c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> painted{0};
  std::thread painter([&] {
    auto next = Clock::now();
    while (!stop) {
      sys->scene->Next();
      ++painted;
      next += std::chrono::nanoseconds(1'000'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });
  int frames = 0;
  std::chrono::nanoseconds made{0}, encode{0};
  const auto until = Clock::now() + run;
  while (Clock::now() < until) {
    auto n = (*enc)->Wait(base::Context::Background(), 100ms);
    if (n.kind != host::video::Encoder::Next::kFrame) continue;
    ++frames;
    made += n.frame.times.capture + n.frame.times.convert + n.frame.times.wait + n.frame.times.encode;
    encode += n.frame.times.encode;
  }
  stop = true;
  painter.join();
  (*enc)->Stop();
  session->Close();

  const double secs = std::chrono::duration<double>(run).count();
  const double per = frames > 0 ? Ms(made) / frames : 0;
  const int drops = std::max(0, painted.load() - frames);
  std::printf("%dx%d at %d fps for %.0f s: %d pictures painted, %d frames (%.1f fps), %d dropped\n", w, h, fps, secs,
              painted.load(), frames, frames / secs, drops);
  std::printf("per frame before the network %.2f ms (encode %.2f ms); the encoder alone %.2f ms: %+.1f%%\n", per,
              frames > 0 ? Ms(encode) / frames : 0, alone_ms, (per / alone_ms - 1) * 100);
  return 0;
}
