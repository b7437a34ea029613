// What a real host takes from the viewer's introductions: the App's picture
// and deck sessions link over the real link to a host on a fake screen, and
// the host's view of each link (its client word, name and role) and the
// stream it makes for the picture (codec, pixel caps, pointer, frame rate)
// are what the viewer asked for.

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/screen/fake_screen.h"
#include "viewer/app/app_testing.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

// Keeps each peer that introduced itself; says the words a deck link needs.
class Introductions : public host::Feature {
 public:
  std::vector<std::string> Caps() const override { return {"deck", "agentSessions"}; }
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override {
    if (kind != protocol::kClientInfo) return false;
    std::lock_guard lock(mu_);
    got_.push_back({peer, base::ParseJson(base::AsText(payload)).value_or(base::Json())});
    return false;
  }
  struct Got {
    std::shared_ptr<host::Peer> peer;
    base::Json info;
  };
  // The n-th introduction (1 for the first), once it has come.
  std::optional<Got> Wait(size_t n) {
    std::optional<Got> got;
    base::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          if (got_.size() >= n) got = got_[n - 1];
          return got.has_value();
        },
        10s);
    return got;
  }
  // Lets go of the peers, so the host's close need not wait for them.
  void Forget() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Got> got_;
};

class Introduction : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(data_.OpenData("qm-viewer-intro-host"));
    host::Config cfg;
    cfg.name = "Studio PC";
    screen_->Serve<host::screen::Lettered>();  // a phone's letters would go by letter
    host_ = host::Host::NewOn(data_.store(), screen_, cfg);
    host_->AddFeature(intros_);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    // The host as pairing would have saved it in the App's store.
    auto viewer = OpenStore(dir_.path());
    ASSERT_TRUE(viewer);
    device_ = (*viewer)->DeviceID();
    auto d = data_.store().AddDevice(device_, "viewer");
    ASSERT_TRUE(d);
    Host h;
    h.id = data_.store().HostIDHex();
    h.name = "Studio PC";
    h.port = host_->ListeningPort();
    h.addresses = {"127.0.0.1"};
    h.key = d->key;
    ASSERT_TRUE((*viewer)->Save(h));

    Backend b = FakeBackend();
    b.make_link = [](const std::string& id, Store& s, LinkHandler& handler) {
      LinkOptions o;
      o.path = PathSetting::kDirectOnly;
      return NewSessionLink(id, s, handler, std::move(o));
    };
    AppSettings settings;
    settings.hostname = "here";
    auto app = App::New(base::Context::Background(), Cfg(), std::move(b), settings);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    page_ = Attach();
  }
  void TearDown() override {
    app_.reset();  // the links stop before the host goes
    intros_->Forget();
    host_->Close();
    host_.reset();
  }

  host::DataFolder data_;
  std::shared_ptr<host::screen::FakeScreen> screen_ = std::make_shared<host::screen::FakeScreen>();
  std::shared_ptr<Introductions> intros_ = std::make_shared<Introductions>();
  std::unique_ptr<host::Host> host_;
  wire::DeviceId device_{};
  std::unique_ptr<FakePage> page_;
};

TEST_F(Introduction, TheHostTakesWhatEachSessionAsksFor) {
  const std::string id = data_.store().HostIDHex();
  app_->Command(R"({"t":"connect","id":")" + id + R"(","viewport":{"w":1280,"h":800,"dpi":96,"scale":2}})");
  auto picture = intros_->Wait(1);
  ASSERT_TRUE(picture) << "no introduction";
  EXPECT_EQ(picture->info.value("client", ""), "linux");
  // The host's view of the link: a Linux computer's viewer, by its name, watching the picture.
  ASSERT_TRUE(base::Eventually([&] { return host_->RoleOf(*picture->peer).watcher; })) << "not the watcher";
  EXPECT_EQ(picture->peer->ClientKind(), "linux");
  EXPECT_EQ(picture->peer->Name(), "Desk");
  EXPECT_FALSE(host_->RoleOf(*picture->peer).deck);
  // The pairing store takes the introduction a moment after the link does.
  std::optional<store::Device> device;
  EXPECT_TRUE(base::Eventually([&] {
    device = data_.store().Device(device_);
    return device && device->name == "Desk";
  }));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Desk");
  EXPECT_EQ(device->kind, "linux");

  // The stream: H.264 only, the pointer left to the page, the 4K cap on both
  // codecs (a computer's viewer gets no phone cap), 60 frames a second, the
  // full bit rate of a direct link.
  ASSERT_TRUE(base::Eventually([&] { return !screen_->Encodes().empty(); }, 10s)) << "no stream";
  const host::video::Options o = screen_->Encodes().front();
  EXPECT_FALSE(o.hevc);
  EXPECT_FALSE(o.pointer);
  EXPECT_EQ(o.max_pixels, 8294400);
  EXPECT_EQ(o.max_pixels_h264, 8294400);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.bitrate_kbps, 15000);
  EXPECT_EQ(o.key_every, 600);

  // Keys: Command is the Super key for a Linux viewer, and keys go by their place.
  const auto key = [](uint8_t state) {
    std::string k = {'\x54', 0, 8 /* C */, char(state), 0, 0, 0, 0};
    base::PutU32(reinterpret_cast<uint8_t*>(k.data()) + 4, 0x100000);  // Command
    return k;
  };
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& in : screen_->Inputs())
      if (!in.starts_with("move")) out.push_back(in);  // the pointer was put in the middle
    return out;
  };
  app_->FromPage(page_->conn, key(1));
  app_->FromPage(page_->conn, key(0));
  ASSERT_TRUE(base::Eventually([&] { return keys().size() >= 4; })) << keys().size();
  EXPECT_EQ(keys(), (std::vector<std::string>{"key 125 down", "key 46 down", "key 46 up", "key 125 up"}));

  // The deck beside it: a deck link of the same computer that never takes the picture.
  app_->Command(R"({"t":"deck.open","id":")" + id + R"("})");
  auto deck = intros_->Wait(2);
  ASSERT_TRUE(deck) << "no deck introduction";
  EXPECT_EQ(deck->info.value("role", ""), "deck");
  EXPECT_EQ(deck->info.value("agentSessions", 0), 1);
  ASSERT_TRUE(base::Eventually([&] { return host_->RoleOf(*deck->peer).deck; })) << "not a deck";
  EXPECT_EQ(deck->peer->ClientKind(), "linux");
  EXPECT_FALSE(host_->RoleOf(*deck->peer).watcher);
  EXPECT_TRUE(host_->RoleOf(*picture->peer).watcher);
  EXPECT_EQ(screen_->Encodes().size(), 1u);
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
