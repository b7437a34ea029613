// The Linux screen's picture path against the virtual test screen, at 1280×720
// and 1920×1080, 30 and 60 Hz: pictures per second PipeWire delivered and the
// host encoded, the time from a delivered picture to its encoded frame
// (median, p99), the host's processor time per frame and the session's (the
// compositor's and the window's); and the time from HELLO to the first decoded
// picture through a host and a phone, on a fresh desktop's first link and on
// later links, still and moving. A window repaints every frame of the monitor
// so the desktop always has something new.
// "prepared" measures the first pictures with the first watcher's session
// made ahead, and what that costs while the host waits for its first phone.
// "open" times the screen session's own share of a first picture, made ahead and not.
//   qm_linuxscreen_bench [first | prepared | open] [WxH@HZ ...]   (nothing: all of them)

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"
#include "platform/linux/linuxscreen/linuxscreen.h"
#include "platform/linux/vscreen/vscreen.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::linuxscreen {
namespace {

using namespace std::chrono_literals;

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
      std::sscanf(line, "Threads: %d", &threads);
      if (double kb = 0; std::sscanf(line, "VmRSS: %lf", &kb) == 1) rss = kb / 1024;
    }
    std::fclose(f);
  }
  return {threads, rss};
}

// Processor seconds of this process's children (the session's programs and
// the window) by program name, from /proc.
std::map<std::string, double> ChildSeconds() {
  std::map<std::string, double> out;
  const long tick = ::sysconf(_SC_CLK_TCK);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const int self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // pid (name) state ppid ... utime stime: the name may hold spaces, so fields count from its ')'.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr) continue;
    int ppid = 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ppid, &utime, &stime) != 3) continue;
    if (ppid != self) continue;
    out[std::string(open + 1, close)] += double(utime + stime) / double(tick);
  }
  ::closedir(d);
  return out;
}

struct Figures {
  double fps = 0, median_ms = 0, p99_ms = 0, cpu_ms = 0;
  double shell_ms = 0, window_ms = 0;  // the session's processor time per frame: the compositor's, the window's
  int threads = 0;     // while encoding
  double rss_mb = 0;
  double wait_ms = 0, convert_ms = 0, encode_ms = 0;  // medians of the stages
  uint64_t frames = 0;
};

// Takes frames as fast as they come for the time.
Figures Measure(host::screen::Session& s, int hz, base::Duration run) {
  host::video::Options o;
  o.fps = hz;
  o.max_pixels = 1920 * 1088;
  auto enc = s.Encode(o);
  Figures f;
  if (!enc) {
    std::fprintf(stderr, "encode: %s\n", enc.error().message().c_str());
    return f;
  }
  std::vector<double> lat, wait, convert, encode;
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  base::Context ctx = base::Context::Background().WithTimeout(run + 3s);
  // The first second warms up.
  const auto warm = base::Clock::now() + 1s;
  while (base::Clock::now() < warm) (*enc)->Wait(ctx, 100ms);
  const double cpu0 = CpuSeconds();
  const auto kids0 = ChildSeconds();
  const auto t0 = base::Clock::now();
  while (base::Clock::now() - t0 < run) {
    auto n = (*enc)->Wait(ctx, 200ms);
    if (n.kind != host::video::Encoder::Next::kFrame) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - n.frame.at).count());
    wait.push_back(ms(n.frame.times.wait + n.frame.times.capture));
    convert.push_back(ms(n.frame.times.convert));
    encode.push_back(ms(n.frame.times.encode));
  }
  const double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
  std::tie(f.threads, f.rss_mb) = ThreadsAndResident();
  f.cpu_ms = lat.empty() ? 0 : (CpuSeconds() - cpu0) * 1000 / double(lat.size());
  for (const auto& [name, secs1] : ChildSeconds()) {
    const auto was = kids0.find(name);
    const double per = lat.empty() || was == kids0.end() ? 0 : (secs1 - was->second) * 1000 / double(lat.size());
    if (name == "gnome-shell" || name == "mutter") f.shell_ms += per;
    if (name == "python3") f.window_ms += per;
  }
  (*enc)->Stop();
  f.frames = lat.size();
  f.fps = double(lat.size()) / secs;
  std::sort(lat.begin(), lat.end());
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  f.wait_ms = median(wait);
  f.convert_ms = median(convert);
  f.encode_ms = median(encode);
  if (!lat.empty()) {
    f.median_ms = lat[lat.size() / 2];
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return f;
}

// From HELLO to the first decoded picture, through a host and a phone: the
// first link of a freshly started desktop, then later links, on a still
// screen and behind the repainting window.
// prepared: the screen makes the first watcher's session ahead.
int First(bool prepared) {
  constexpr int kLater = 9;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qm-first-bench-" + std::to_string(::getpid()));
  for (bool moving : {false, true}) {
    auto desk = desktop::Desktop::Start(desktop::TestConfig(1920, 1080, 60));
    if (!desk) {
      std::fprintf(stderr, "%s\n", desk.error().message().c_str());
      return 1;
    }
    std::optional<desktop::Client> busy;
    if (moving) {
      auto env = (*desk)->AppEnv();
      env.push_back("GDK_BACKEND=wayland");
      busy.emplace(std::vector<std::string>{"/usr/bin/python3", QM_TESTDATA "/busy.py"}, env);
    }
    std::this_thread::sleep_for(2s);  // the session settles as it would before a phone comes
    Config screen_cfg;
    screen_cfg.prepare = prepared;
    auto scr = New(*desk, screen_cfg);
    // The host waits for its first phone: what that costs, a session made ahead or not.
    double wait_shell = 0, wait_host = 0, wait_rss = 0;
    {
      const auto kids0 = ChildSeconds();
      const double cpu0 = CpuSeconds();
      const double rss0 = ThreadsAndResident().second;
      std::this_thread::sleep_for(3s);
      for (const auto& [name, secs] : ChildSeconds()) {
        if ((name == "gnome-shell" || name == "mutter") && kids0.contains(name)) wait_shell = (secs - kids0.at(name)) * 1000 / 3;
      }
      wait_host = (CpuSeconds() - cpu0) * 1000 / 3;
      wait_rss = ThreadsAndResident().second - rss0;
    }
    fs::remove_all(dir);
    std::vector<double> ms;
    double idle_shell = 0, idle_host = 0;  // processor milliseconds a second once the last phone went
    {
      auto store = store::Store::Open(dir.string());
      if (!store) return 1;
      (*store)->Offer();
      host::Config cfg;
      cfg.name = "Bench PC";
      auto h = host::Host::NewOn(**store, *scr, cfg);
      if (!h->Listen("127.0.0.1:0")) return 1;
      base::Bytes key;
      for (int round = 0; round <= kLater; ++round) {
        auto phone = round == 0 ? host::PairedPhone(**store, h->ListeningPort(), 43)
                                : host::KnownPhone(h->ListeningPort(), 43, key);
        if (!phone) {
          std::fprintf(stderr, "the phone did not link\n");
          return 1;
        }
        const auto t0 = base::Clock::now();
        key = phone->key;
        phone->Send(protocol::kClientInfo, R"({"name":"Bench phone","maxPixels":2088960})");
        host::PictureDecoder dec;
        if (!host::NextPicture(*phone, dec, 10s)) {
          std::fprintf(stderr, "no picture\n");
          return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
        phone.reset();
        std::this_thread::sleep_for(500ms);  // the phone comes back a while later
      }
      // Nobody watches now, while the host keeps the screen session for the next phone.
      const auto kids0 = ChildSeconds();
      const double cpu0 = CpuSeconds();
      std::this_thread::sleep_for(3s);
      for (const auto& [name, secs] : ChildSeconds()) {
        if ((name == "gnome-shell" || name == "mutter") && kids0.contains(name)) idle_shell = (secs - kids0.at(name)) * 1000 / 3;
      }
      idle_host = (CpuSeconds() - cpu0) * 1000 / 3;
      h->Close();
    }
    fs::remove_all(dir);
    std::vector<double> later(ms.begin() + 1, ms.end());
    std::sort(later.begin(), later.end());
    std::printf("HELLO to the first decoded picture, 1920x1080, %s%s: first link %.0f ms; later links median %.0f, "
                "max %.0f ms of %d; with nobody watching, per second: compositor %.0f ms, host %.0f ms; before the "
                "first phone, per second: compositor %.0f ms, host %.0f ms, resident %+.0f MB\n",
                moving ? "moving" : "still", prepared ? ", session made ahead" : "", ms[0], later[later.size() / 2],
                later.back(), kLater, idle_shell, idle_host, wait_shell, wait_host, wait_rss);
    std::fflush(stdout);
  }
  return 0;
}

// The screen session's own share of a first picture, on fresh desktops,
// alternately made ahead and not: the time Open takes the first watcher,
// and from the start of its stream to the first encoded frame.
int OpenTimes() {
  constexpr int kDesktops = 4;
  auto ms = [](base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < 2 * kDesktops; ++i) {
    const bool prepared = i % 2 == 1;
    auto desk = desktop::Desktop::Start(desktop::TestConfig(1920, 1080, 60));
    if (!desk) {
      std::fprintf(stderr, "%s\n", desk.error().message().c_str());
      return 1;
    }
    Config cfg;
    cfg.prepare = prepared;
    auto scr = New(*desk, cfg);
    std::this_thread::sleep_for(3s);  // the host waits for its first phone
    const auto t0 = base::Clock::now();
    auto s = (*scr)->Open();
    const auto t1 = base::Clock::now();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    host::video::Options o;
    o.fps = 60;
    auto enc = (*s)->Encode(o);
    if (!enc) return 1;
    base::Context ctx = base::Context::Background().WithTimeout(10s);
    const bool framed = (*enc)->Wait(ctx, 10s).kind == host::video::Encoder::Next::kFrame;
    const auto t2 = base::Clock::now();
    (*enc)->Stop();
    (*s)->Close();
    std::printf("desktop %d, %s: opening the session %.0f ms, its stream's first frame %s%.0f ms\n", i / 2 + 1,
                prepared ? "made ahead" : "made at the first watcher", ms(t1 - t0), framed ? "" : "(none) ",
                ms(t2 - t1));
    std::fflush(stdout);
  }
  return 0;
}

int Main(int argc, char** argv) {
  const base::Duration run = 8s;
  std::vector<std::tuple<int, int, int>> shapes;
  bool first = argc < 2, prepared = false;
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0, hz = 0;
    if (std::strcmp(argv[i], "first") == 0) {
      first = true;
    } else if (std::strcmp(argv[i], "open") == 0) {
      return OpenTimes();
    } else if (std::strcmp(argv[i], "prepared") == 0) {
      first = prepared = true;
    } else if (std::sscanf(argv[i], "%dx%d@%d", &w, &h, &hz) == 3) {
      shapes.emplace_back(w, h, hz);
    } else {
      std::fprintf(stderr, "usage: qm_linuxscreen_bench [first | prepared | open] [WxH@HZ ...]\n");
      return 2;
    }
  }
  if (argc < 2) shapes = {{1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};
  if (!shapes.empty()) {
    std::printf("%-10s %3s | %-44s | %-36s\n", "size", "Hz", "desktop: delivered/s sent/s median p99 cpu/frame",
                "test screen: sent/s median p99 cpu/frame");
  }
  for (auto [w, h, hz] : shapes) {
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
    // While the test screen runs the window still repaints on the desktop, which nothing records then.
    std::printf("%14s   the session's processor time per frame: compositor %.2f ms, window %.2f ms; unrecorded, "
                "per second: compositor %.0f ms, window %.0f ms\n",
                "", d.shell_ms, d.window_ms, t.shell_ms * t.fps, t.window_ms * t.fps);
    std::printf("%14s   while encoding, desktop: %d threads, %.0f MB resident; test screen: %d threads, %.0f MB\n", "",
                d.threads, d.rss_mb, t.threads, t.rss_mb);
    std::fflush(stdout);
  }
  return first ? First(prepared) : 0;
}

}  // namespace
}  // namespace quillmere::linuxscreen

int main(int argc, char** argv) { return quillmere::linuxscreen::Main(argc, argv); }
