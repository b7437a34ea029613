// The whole picture path with the virtual screen's real encoders: a phone on a
// loopback TCP link decodes what it receives with libavcodec.

#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "platform/linux/vscreen/vscreen.h"

// libx265 keeps a few of its frame filters' buffers when it is closed; that is the library's own leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LivePicture : public ::testing::Test, protected DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-live"));
    // A 4K display beside a small one.
    auto scr = vscreen::New({.w = 3840, .h = 2160, .hz = 30, .w2 = 1280, .h2 = 720});
    ASSERT_TRUE(scr);
    Config cfg;
    cfg.name = "Studio PC";
    cfg.threads = 2;
    host_ = Host::NewOn(*store_, *scr, cfg);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    phone_ = PairedPhone(*store_, host_->ListeningPort(), 30);
    ASSERT_TRUE(phone_);
  }
  void TearDown() override {
    phone_.reset();
    host_.reset();
  }

  // Reads the picture like a phone, acknowledging each frame, until the test is satisfied or the time is up.
  struct Seen {
    uint8_t kind;
    bool key = false;
    std::optional<screen::Pixels> decoded;
  };
  bool Watch(const std::function<bool(const Seen&)>& done, base::Duration within = 10s) {
    const auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      auto r = phone_->Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) return false;
      Seen s{.kind = r->kind, .key = false, .decoded = std::nullopt};
      if (r->kind == protocol::kVideoConfig) {
        EXPECT_TRUE(dec_.Config(r->payload()));
        ++configs_;
      } else if (r->kind == protocol::kVideoFrame) {
        s.key = r->payload()[4] == 1;
        if (frames_ == 0) {
          EXPECT_TRUE(s.key) << "the first frame";
          EXPECT_EQ(configs_, 1) << "VIDEO_CONFIG comes before the first frame";
        }
        ++frames_;
        s.decoded = dec_.Frame(r->payload());
        phone_->Send(protocol::kFrameAck, Ack(base::GetU32(r->payload().data())));
      }
      if (done(s)) return true;
    }
    return false;
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<Phone> phone_;
  PictureDecoder dec_;
  int configs_ = 0;
  int frames_ = 0;
};

TEST_F(LivePicture, H264UnderThePixelCapKeyFramesOnRequestAndADisplaySwitch) {
  phone_->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"displays":true})");
  int decoded = 0;
  ASSERT_TRUE(Watch([&](const Seen& s) { return s.decoded && ++decoded == 3; }));
  EXPECT_FALSE(dec_.hevc());
  EXPECT_EQ(dec_.said(), (screen::Pixels{1920, 1080}));
  EXPECT_FALSE(dec_.params().empty());

  // The picture keeps coming, decoding, and moving.
  int more = 0;
  std::set<uint64_t> prints;
  ASSERT_TRUE(Watch([&](const Seen& s) {
    if (s.kind == protocol::kVideoFrame) {
      EXPECT_EQ(s.decoded, (screen::Pixels{1920, 1080}));
      prints.insert(dec_.print());
    }
    return s.kind == protocol::kVideoFrame && !s.key && ++more == 5;
  }));
  EXPECT_GE(prints.size(), 4u);

  phone_->Send(protocol::kKeyFrameRequest, "");
  ASSERT_TRUE(Watch([&](const Seen& s) { return s.kind == protocol::kVideoFrame && s.key; }, 3s));

  // The second display's picture, at its own size.
  phone_->Send(protocol::kSelectDisplay, R"({"uuid":"virtual-2"})");
  ASSERT_TRUE(Watch([&](const Seen& s) { return s.decoded == screen::Pixels{1280, 720}; }));
  EXPECT_EQ(dec_.said(), (screen::Pixels{1280, 720}));
  EXPECT_GE(configs_, 2);
}

TEST_F(LivePicture, HevcOnlyForAPhoneThatDecodesIt) {
  phone_->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"decoders":["h264","hevc"]})");
  int decoded = 0;
  ASSERT_TRUE(Watch([&](const Seen& s) { return s.decoded && ++decoded == 2; }, 20s));
  EXPECT_TRUE(dec_.hevc());
  EXPECT_EQ(dec_.said(), (screen::Pixels{1920, 1080}));

  // The same phone asking for H.264 gets it.
  phone_->Send(protocol::kSettings, R"({"codec":"h264"})");
  ASSERT_TRUE(Watch([&](const Seen& s) { return s.decoded && !dec_.hevc(); }, 20s));
}

}  // namespace
}  // namespace quillmere::host
