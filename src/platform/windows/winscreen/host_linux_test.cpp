// The Windows screen behind the host, end to end: a paired phone on a
// loopback link watches a substitute desktop (4K beside a small display),
// decodes the H.264 it receives, and switches displays.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "platform/windows/winscreen/fake_desk.h"
#include "platform/windows/winscreen/fake_system.h"
#include "platform/windows/winscreen/winscreen.h"
#include "platform/windows/winscreen/x264_testing.h"

namespace quillmere::winscreen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Eventually;
using host::Ack;

// The host over the screen of the config, as the Studio PC, listening; nothing when either fails.
std::unique_ptr<host::Host> HostOver(store::Store& store, const Config& c) {
  auto scr = Screen::New(c);
  if (!scr) return nullptr;
  host::Config cfg;
  cfg.name = "Studio PC";
  cfg.threads = 2;
  auto h = host::Host::NewOn(store, *scr, cfg);
  if (!h->Listen("127.0.0.1:0")) return nullptr;
  return h;
}

TEST(WindowsScreenBehindTheHost, PhoneSeesDecodesAndSwitches) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-winscreen-host"));

  auto sys = std::make_shared<testing::FakeSystem>();
  sys->monitors[0].w = 3840;
  sys->monitors[0].h = 2160;
  Monitor small = sys->monitors[0];
  small.device = "\\\\.\\DISPLAY2";
  small.path = "\\\\?\\DISPLAY#FAKE#2";
  small.x = 3840;
  small.w = 1280;
  small.h = 720;
  small.primary = false;
  small.name = "Side";
  sys->monitors.push_back(small);
  sys->media.codec = [](int w, int h, int fps, int kbps) {
    auto x = std::make_shared<testing::X264>(w, h, fps, kbps);
    return [x](std::span<const uint8_t> nv12, bool key) { return x->Encode(nv12, key); };
  };
  Config c;
  c.system = sys;
  auto h = HostOver(data.store(), c);
  ASSERT_TRUE(h);
  auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 40);
  ASSERT_TRUE(phone);

  host::PictureDecoder dec;
  auto watch = [&](const std::function<bool(std::optional<host::screen::Pixels>)>& done) {
    const auto until = base::Clock::now() + 10s;
    while (base::Clock::now() < until) {
      sys->scene->Next();
      auto r = phone->Next(1s);
      if (!r) continue;
      if (r->kind == protocol::kVideoConfig) {
        EXPECT_TRUE(dec.Config(r->payload()));
      } else if (r->kind == protocol::kVideoFrame) {
        auto decoded = dec.Frame(r->payload());
        phone->Send(protocol::kFrameAck, Ack(base::GetU32(r->payload().data())));
        if (done(decoded)) return true;
      }
    }
    return false;
  };
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"displays":true})");
  int decoded = 0;
  EXPECT_TRUE(watch([&](auto d) { return d && ++decoded == 3; }));
  EXPECT_EQ(dec.said(), (host::screen::Pixels{1920, 1080}));

  phone->Send(protocol::kSelectDisplay, R"({"uuid":")" + small.Uuid() + R"("})");
  EXPECT_TRUE(watch([&](auto d) { return d == host::screen::Pixels{1280, 720}; }));

  phone.reset();
  h.reset();
}


base::Bytes KeyRecord(uint16_t mac, uint8_t state) {
  base::Bytes b(7);
  base::PutU16(&b[0], mac);
  b[2] = state;
  return b;
}

// Every stroke the desk was sent, in order, with the desktop of each.
struct Typed {
  std::vector<Stroke> strokes;
  std::vector<std::string> desks;
};
Typed StrokesOf(FakeDesk& desk) {
  Typed t;
  std::lock_guard lock(desk.mu);
  for (const auto& s : desk.sent) {
    if (auto* k = std::get_if<std::vector<Stroke>>(&s.what)) {
      for (const Stroke& st : *k) {
        t.strokes.push_back(st);
        t.desks.push_back(s.desk);
      }
    }
  }
  return t;
}

std::string UnlockStatus(host::Phone& phone) {
  const auto until = base::Clock::now() + 10s;
  while (base::Clock::now() < until) {
    auto r = phone.NextOf(protocol::kStatus, 1s);
    if (!r) continue;
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (j && j->contains("unlock")) return (*j)["unlock"].get<std::string>();
  }
  return "";
}

TEST(WindowsScreenBehindTheHost, PhoneTypesAndUnlocksThroughTheInputDesktop) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-winscreen-input"));

  auto sys = std::make_shared<testing::FakeSystem>();
  auto desk = std::make_shared<FakeDesk>();
  desk->SetFlags(1);
  sys->desk = desk;
  sys->system = true;
  // The sign-in screen: Ctrl lifts its curtain, Enter signs in with the right password.
  std::u16string typed;
  desk->after = [&](const FakeDesk::Sent& s) {
    auto* keys = std::get_if<std::vector<Stroke>>(&s.what);
    if (keys == nullptr) return;
    std::lock_guard lock(desk->mu);
    for (const Stroke& k : *keys) {
      if (k == Stroke{0, 29, 8} && desk->names[desk->input] == "Default") desk->input = 2;
      if (k == Stroke{8, 0, 0}) typed.clear();
      if (k.flags == kKeyUnicode) typed.push_back(char16_t(k.scan));
      if (k == Stroke{13, 0, 0} && typed == u"open sesame") {
        desk->SetFlags(1);
        desk->input = 1;
      }
    }
  };
  Config c;
  c.system = sys;
  c.lock.poll = 1ms;
  c.lock.secure = 200ms;
  c.lock.settle = 1ms;
  c.lock.pin = 20ms;
  c.lock.enter = 50ms;
  auto h = HostOver(data.store(), c);
  ASSERT_TRUE(h);
  auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 40);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","settings":{"video":false}})");

  // Shift held, A pressed and released: the link's end lets go of Shift.
  phone->Send(protocol::kKey, KeyRecord(56, 1));
  phone->Send(protocol::kKey, KeyRecord(0, 1));
  phone->Send(protocol::kKey, KeyRecord(0, 0));
  ASSERT_TRUE(Eventually([&] { return StrokesOf(*desk).strokes.size() >= 3; }, 5s));
  EXPECT_EQ(StrokesOf(*desk).strokes, (std::vector<Stroke>{{0, 42, 8}, {65, 0, 0}, {65, 0, 2}}));

  // Locked: UNLOCK types into the sign-in desktop only.
  desk->Take();
  {
    std::lock_guard lock(desk->mu);
    desk->SetFlags(0);
  }
  phone->Send(protocol::kUnlock, "open sesame");
  EXPECT_EQ(UnlockStatus(*phone), "done");
  const Typed t = StrokesOf(*desk);
  for (size_t i = 0; i < t.strokes.size(); ++i) {
    if (t.strokes[i].flags & kKeyUnicode) {
      EXPECT_EQ(t.desks[i], "Winlogon");
    }
  }
  EXPECT_EQ(typed, u"open sesame");

  // The sign-in desktop never comes up: nothing is typed.
  desk->Take();
  {
    std::lock_guard lock(desk->mu);
    desk->SetFlags(0);
    desk->after = nullptr;
  }
  phone->Send(protocol::kUnlock, "open sesame");
  EXPECT_EQ(UnlockStatus(*phone), "failed");
  for (const Stroke& st : StrokesOf(*desk).strokes) EXPECT_FALSE(st.flags & kKeyUnicode);

  // The link ends with Shift still down: it goes up.
  desk->Take();
  {
    std::lock_guard lock(desk->mu);
    desk->SetFlags(1);
  }
  phone.reset();
  EXPECT_TRUE(Eventually([&] {
    const auto s = StrokesOf(*desk).strokes;
    return std::find(s.begin(), s.end(), Stroke{0, 42, 10}) != s.end();
  }, 5s));
  h.reset();
}

}  // namespace
}  // namespace quillmere::winscreen
