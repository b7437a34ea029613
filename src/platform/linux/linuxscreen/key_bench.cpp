// What a person at the phone waits for: from a key press sent by a phone to
// the first frame it receives that shows what the key did, through the whole
// path (the host's input, the desktop session's compositor and app, the
// screen cast, the encoder, the link and the phone's decoder). A window of
// the session flips between black and white at each key.
//   qm_linuxscreen_key_bench [presses [mutter]]   ("mutter": without GNOME Shell, to compare)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"
#include "platform/linux/linuxscreen/linuxscreen.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::linuxscreen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frames until one decodes, acknowledging each: the brightness in its middle, or nothing.
std::optional<int> MiddleOfNext(host::Phone& phone, host::PictureDecoder& dec, base::Duration within) {
  std::optional<int> middle;
  host::NextPicture(phone, dec, within, [&] {
    if (auto px = dec.Pixel(dec.said().w / 2, dec.said().h / 2)) middle = (*px)[0];
    return middle.has_value();
  });
  return middle;
}

int Main(int presses, bool mutter) {
  desktop::Config dc = desktop::TestConfig(1280, 720, 60);
  if (mutter) dc.shell = "no-gnome-shell";
  auto desk = desktop::Desktop::Start(dc);
  if (!desk) {
    std::fprintf(stderr, "%s\n", desk.error().message().c_str());
    return 1;
  }
  auto env = (*desk)->AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  desktop::Client window({"/usr/bin/python3", QM_TESTDATA "/keyflip.py"}, env);
  if (window.Await("ready", 30s).empty()) {
    std::fprintf(stderr, "the window did not show\n");
    return 1;
  }
  auto scr = New(*desk);
  if (!scr) return 1;
  const fs::path dir = fs::temp_directory_path() / ("qm-key-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  int status = 1;
  {
    auto store = store::Store::Open(dir.string());
    if (!store) return 1;
    (*store)->Offer();
    host::Config cfg;
    cfg.name = "Bench PC";
    cfg.threads = 0;
    auto host = host::Host::NewOn(**store, *scr, cfg);
    if (!host->Listen("127.0.0.1:0")) return 1;
    auto phone = host::PairedPhone(**store, host->ListeningPort(), 42);
    if (!phone) return 1;
    phone->Send(protocol::kClientInfo, R"({"name":"Bench phone","maxPixels":2088960,"localCursor":true})");
    host::PictureDecoder dec;
    auto shown = MiddleOfNext(*phone, dec, 20s);
    std::vector<double> ms;
    for (int i = 0; shown && i < presses; ++i) {
      const bool white = *shown > 128;
      const auto t0 = base::Clock::now();
      phone->Send(protocol::kText, "a");
      std::optional<int> now;
      while ((now = MiddleOfNext(*phone, dec, 5s)) && (*now > 128) == white) {
      }
      if (!now) break;
      ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
      shown = now;
      std::this_thread::sleep_for(150ms);  // the screen still again before the next key
    }
    phone.reset();
    host->Close();
    if (ms.size() >= 3) {
      std::sort(ms.begin(), ms.end());
      std::printf("key press to the frame that shows it (%s, 1280x720 at 60 Hz): median %.1f ms, p90 %.1f ms, "
                  "min %.1f ms, of %zu presses\n",
                  (*desk)->HasShell() ? "GNOME Shell" : "mutter alone", ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                  ms.front(), ms.size());
      status = 0;
    } else {
      std::fprintf(stderr, "too few presses were seen: %zu\n", ms.size());
    }
  }
  fs::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace quillmere::linuxscreen

int main(int argc, char** argv) {
  return quillmere::linuxscreen::Main(argc > 1 ? std::atoi(argv[1]) : 41, argc > 2 && std::string(argv[2]) == "mutter");
}
