// The Linux screen's picture path against the virtual test screen, at 1280×720
// and 1920×1080, 30 and 60 Hz: pictures per second PipeWire delivered and the
// host encoded, the time from a delivered picture to its encoded frame
// (median, p99), and the host's processor time per frame. A window repaints
// every frame of the monitor so the desktop always has something new.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "desktop/session_testing.h"
#include "linuxscreen/linuxscreen.h"
#include "vscreen/vscreen.h"

// Measures four settings, each size at each rate, one after the other. For each, Main starts a
// desktop of its own with the repainting window, opens a screen session and passes it to Measure,
// then does the same with the test screen and prints three lines for the pair. Measure drives both
// through the same session interface, so their figures compare directly. A desktop or session that
// does not open ends the run with exit code 1.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::linuxscreen {
namespace {

using namespace std::chrono_literals;

// User and system time of this whole process, all threads together. Other processes, such as the
// repainting window's, are not in it.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's threads and resident megabytes now, from /proc.
std::pair<int, double> ThreadsAndResident() {
  int threads = 0;
  double rss = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // A line that does not match leaves the value as it was, so every line can be tried for
      // both. VmRSS is in kB: 204800 gives 200 MB.
      std::sscanf(line, "Threads: %d", &threads);
      if (double kb = 0; std::sscanf(line, "VmRSS: %lf", &kb) == 1) rss = kb / 1024;
    }
    std::fclose(f);
  }
  return {threads, rss};
}

struct Figures {
  double fps = 0, median_ms = 0, p99_ms = 0, cpu_ms = 0;
  int threads = 0;     // while encoding
  double rss_mb = 0;
  double wait_ms = 0, convert_ms = 0, encode_ms = 0;  // medians of the stages
  uint64_t frames = 0;
};

// Takes frames as fast as they come for the time.
Figures Measure(screen::Session& s, int hz, base::Duration run) {
  video::Options o;
  o.fps = hz;
  // 1088 is 1080 rounded up to a multiple of 16, so the limit lies above the larger size's pixels.
  o.max_pixels = 1920 * 1088;
  auto enc = s.Encode(o);
  Figures f;
  if (!enc) {
    std::fprintf(stderr, "encode: %s\n", enc.error().message().c_str());
    // All figures stay zero, and Main still prints the row.
    return f;
  }
  std::vector<double> lat, wait, convert, encode;
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Covers the warm-up second and the run with two seconds to spare: 11 s for a run of 8 s.
  base::Context ctx = base::Context::Background().WithTimeout(run + 3s);
  // The first second warms up.
  const auto warm = base::Clock::now() + 1s;
  while (base::Clock::now() < warm) (*enc)->Wait(ctx, 100ms);
  const double cpu0 = CpuSeconds();
  const auto t0 = base::Clock::now();
  while (base::Clock::now() - t0 < run) {
    auto n = (*enc)->Wait(ctx, 200ms);
    // A wait that brought no frame only leads back to the time check. The last wait may pass the
    // end of the run, so the rate divides by the measured time.
    if (n.kind != video::Encoder::Next::kFrame) continue;
    // Ends when the frame is in hand here, so time it spent queued after encoding counts too.
    lat.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - n.frame.at).count());
    wait.push_back(ms(n.frame.times.wait + n.frame.times.capture));
    convert.push_back(ms(n.frame.times.convert));
    encode.push_back(ms(n.frame.times.encode));
  }
  const double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
  // Read before Stop, while the stream's threads still exist.
  std::tie(f.threads, f.rss_mb) = ThreadsAndResident();
  f.cpu_ms = lat.empty() ? 0 : (CpuSeconds() - cpu0) * 1000 / double(lat.size());
  (*enc)->Stop();
  f.frames = lat.size();
  f.fps = double(lat.size()) / secs;
  std::sort(lat.begin(), lat.end());
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the middle two: index 2 of 4.
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  f.wait_ms = median(wait);
  f.convert_ms = median(convert);
  f.encode_ms = median(encode);
  if (!lat.empty()) {
    f.median_ms = lat[lat.size() / 2];
    // 240 frames give index 237; up to 100 frames give the slowest one.
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return f;
}

int Main() {
  const base::Duration run = 8s;
  std::printf("%-10s %3s | %-44s | %-36s\n", "size", "Hz", "desktop: delivered/s sent/s median p99 cpu/frame",
              "test screen: sent/s median p99 cpu/frame");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (int hz : {30, 60}) {
      auto desk = desktop::Desktop::Start(desktop::TestConfig(w, h, hz));
      if (!desk) {
        std::fprintf(stderr, "%s\n", desk.error().message().c_str());
        return 1;
      }
      auto env = (*desk)->AppEnv();
      env.push_back("GDK_BACKEND=wayland");
      env.push_back("BUSY_RATE=1");  // the window tells its own repaint rate
      desktop::Client busy({"/usr/bin/python3", QM_TESTDATA "/busy.py"}, env);
      std::this_thread::sleep_for(1500ms);
      auto scr = New(*desk);
      auto s = (*scr)->Open();
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
      }
      // The counters and the clock around Measure both span the warm-up too, so delivered/s is an
      // average over a longer stretch than sent/s.
      const Counts before = *CountsOf(**s);
      const auto t0 = base::Clock::now();
      const Figures d = Measure(**s, hz, run);
      const Counts after = *CountsOf(**s);
      const double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
      (*s)->Close();

      auto v = vscreen::New({.w = w, .h = h, .hz = hz});
      auto vs = (*v)->Open();
      const Figures t = Measure(**vs, hz, run);
      (*vs)->Close();
      std::printf("%4dx%-5d %3d | %8.1f %7.1f %6.2f %6.2f %6.2f ms (replaced %llu) | %7.1f %6.2f %6.2f %6.2f ms\n", w, h,
                  hz, double(after.delivered - before.delivered) / secs, d.fps, d.median_ms, d.p99_ms, d.cpu_ms,
                  static_cast<unsigned long long>(after.replaced - before.replaced), t.fps, t.median_ms, t.p99_ms,
                  t.cpu_ms);
      std::printf("%14s   median stages, desktop: waiting %.2f, converting %.2f, encoding %.2f ms; test screen: "
                  "drawing %.2f, encoding %.2f ms\n",
                  "", d.wait_ms, d.convert_ms, d.encode_ms, t.wait_ms, t.encode_ms);
      std::printf("%14s   while encoding, desktop: %d threads, %.0f MB resident; test screen: %d threads, %.0f MB\n", "",
                  d.threads, d.rss_mb, t.threads, t.rss_mb);
      // Shows each setting's rows at once, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace quillmere::linuxscreen

int main() { return quillmere::linuxscreen::Main(); }
