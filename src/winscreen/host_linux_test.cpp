// The Windows screen behind the host, end to end: a paired phone on a
// loopback link watches a substitute desktop (4K beside a small display),
// decodes the H.264 it receives, and switches displays.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "winscreen/fake_system.h"
#include "winscreen/winscreen.h"
#include "winscreen/x264_testing.h"

namespace quillmere::winscreen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Ack(uint32_t n) {
  std::string a(4, '\0');
  base::PutU32(reinterpret_cast<uint8_t*>(a.data()), n);
  return a;
}

TEST(WindowsScreenBehindTheHost, PhoneSeesDecodesAndSwitches) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("qm-winscreen-host-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  ASSERT_TRUE(store);
  (*store)->Offer();

  auto sys = std::make_shared<testing::FakeSystem>();
  sys->monitors[0].w = 3840;
  sys->monitors[0].h = 2160;
  Monitor small = sys->monitors[0];
  small.device = "\\\\.\\DISPLAY2";
  small.path = "\\\\?\\DISPLAY#FAKE#2";
  // Its left edge sits where the 3840 pixel wide display ends, so the two are side by side without
  // overlapping.
  small.x = 3840;
  small.w = 1280;
  small.h = 720;
  small.primary = false;
  small.name = "Side";
  sys->monitors.push_back(small);
  sys->media.codec = [](int w, int h, int fps, int kbps) {
    // The returned closure shares ownership of the encoder, so the encoder lives as long as the
    // closure does.
    auto x = std::make_shared<testing::X264>(w, h, fps, kbps);
    return [x](std::span<const uint8_t> nv12, bool key) { return x->Encode(nv12, key); };
  };
  Config c;
  c.system = sys;
  auto scr = Screen::New(c);
  ASSERT_TRUE(scr);
  host::Config cfg;
  cfg.name = "Studio PC";
  cfg.threads = 2;
  auto h = host::Host::NewOn(**store, *scr, cfg);
  ASSERT_TRUE(h->Listen("127.0.0.1:0"));
  auto phone = host::PairedPhone(**store, h->ListeningPort(), 40);
  ASSERT_TRUE(phone);

  host::PictureDecoder dec;
  auto watch = [&](const std::function<bool(std::optional<screen::Pixels>)>& done) {
    const auto until = base::Clock::now() + 10s;
    // The time is checked between waits of up to 1 s, so a failing watch may last somewhat longer
    // than 10 s.
    while (base::Clock::now() < until) {
      sys->scene->Next();
      auto r = phone->Next(1s);
      if (!r) continue;
      if (r->kind == host::kVideoConfig) {
        EXPECT_TRUE(dec.Config(r->payload()));
      } else if (r->kind == host::kVideoFrame) {
        auto decoded = dec.Frame(r->payload());
        // The acknowledgement echoes the number in the first four bytes of the frame's payload,
        // and is sent whether or not the frame gave a picture.
        phone->Send(host::kFrameAck, Ack(base::GetU32(r->payload().data())));
        if (done(decoded)) return true;
      }
    }
    return false;
  };
  // 3840×2160 is 8,294,400 pixels, over this maximum of 2,088,960; half of each side, 1920×1080,
  // is 2,073,600 and fits.
  phone->Send(host::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"displays":true})");
  int decoded = 0;
  EXPECT_TRUE(watch([&](auto d) { return d && ++decoded == 3; }));
  EXPECT_EQ(dec.said(), (screen::Pixels{1920, 1080}));

  phone->Send(host::kSelectDisplay, R"({"uuid":")" + small.Uuid() + R"("})");
  // Frames of the first display may still arrive after the request; their size differs, so they do
  // not end the watch.
  EXPECT_TRUE(watch([&](auto d) { return d == screen::Pixels{1280, 720}; }));

  // The host was built on the store, so it goes before the store does, and the folder is removed
  // last.
  phone.reset();
  h.reset();
  store->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::winscreen
