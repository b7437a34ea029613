#include "platform/windows/winscreen/encoder.h"

#include <gtest/gtest.h>

#include "platform/windows/winscreen/fake_system.h"
#ifndef _WIN32
#include "platform/windows/winscreen/x264_testing.h"
#endif

namespace quillmere::winscreen {
namespace {

using testing::FakeActivation;
using testing::FakeMedia;
using testing::TransformLog;
using testing::TransformScript;

EncoderSpec Spec(int w = 64, int h = 64) { return EncoderSpec{w, h, 60, 2000, 30, false}; }

std::vector<uint32_t> Values(TransformLog& log, mf::Setting s) {
  std::vector<uint32_t> out;
  for (auto& [k, v] : log.values) {
    if (k == s) out.push_back(v);
  }
  return out;
}

TEST(Encoder, WrongSizedPictureFeedsNothing) {
  FakeMedia media;
  auto e = VideoEncoder::NewSoftware(media, Spec(1920, 1080));
  ASSERT_TRUE(e) << e.error().message();
  Encoded got = (*e)->Encode(base::Bytes(100), false);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "a picture of 100 bytes for a 1920×1080 encoder");
  EXPECT_EQ(media.software_log->pictures, 0);
}

TEST(Encoder, SettingsTimesAndForcedKeys) {
  FakeMedia media;
  auto e = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_TRUE(e);
  base::Bytes pic(64 * 64 * 3 / 2, 16);
  (*e)->Encode(pic, true);  // the first picture is never forced
  (*e)->Encode(pic, false);
  (*e)->Encode(pic, true);
  auto& log = *media.software_log;
  EXPECT_EQ(log.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 166666}, {166666, 166666}, {333333, 166666}}));
  EXPECT_EQ(Values(log, mf::Setting::kForceKeyFrame), std::vector<uint32_t>{1});
  EXPECT_EQ(Values(log, mf::Setting::kRateControlMode), std::vector<uint32_t>{4});
  EXPECT_EQ(Values(log, mf::Setting::kMeanBitRate), std::vector<uint32_t>{2000000});
  EXPECT_EQ(Values(log, mf::Setting::kMaxBitRate), std::vector<uint32_t>{3000000});
  EXPECT_EQ(Values(log, mf::Setting::kQualityVsSpeed), std::vector<uint32_t>{0});
  ASSERT_EQ(log.outputs.size(), 1u);
  EXPECT_EQ(log.outputs[0].profile, 66);
  EXPECT_EQ(log.outputs[0].kbps, 2000);
  ASSERT_EQ(log.inputs.size(), 1u);
  EXPECT_TRUE(log.inputs[0].colour);
  EXPECT_EQ(log.messages, (std::vector<uint32_t>{mf::kBeginStreaming, mf::kStartOfStream}));
  EXPECT_EQ((*e)->name(), "Microsoft's H.264 encoder (software)");
}

TEST(Encoder, Fallbacks) {
  // The card's encoder refusing low-delay and peak-constrained VBR gets CBR;
  // a refused colour description is tried again without it.
  TransformScript s;
  s.refuse = {{mf::Setting::kRateControlMode, 4}, {mf::Setting::kRateControlMode, 1}};
  s.refuse_colour = true;
  auto log = std::make_shared<TransformLog>();
  Found f{std::make_shared<FakeActivation>(s, testing::StandInCodec(), log), "Card H.264", "VEN_10DE"};
  int manager = 0;
  auto e = VideoEncoder::NewFound(f, &manager, Spec());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(f.taken);
  EXPECT_TRUE((*e)->hardware());
  EXPECT_EQ(Values(*log, mf::Setting::kRateControlMode), (std::vector<uint32_t>{4, 1, 0}));
  ASSERT_EQ(log->inputs.size(), 2u);
  EXPECT_FALSE(log->inputs[1].colour);
  EXPECT_EQ(log->outputs[0].profile, 100);

  // The software way refusing low-delay VBR keeps its own default.
  FakeMedia media;
  media.software.refuse = {{mf::Setting::kRateControlMode, 4}};
  ASSERT_TRUE(VideoEncoder::NewSoftware(media, Spec()));
  EXPECT_EQ(Values(*media.software_log, mf::Setting::kRateControlMode), std::vector<uint32_t>{4});
}

TEST(Encoder, CardWithoutCodecSettingsStillEncodes) {
  TransformScript s;
  s.has_codec = false;
  auto log = std::make_shared<TransformLog>();
  Found f{std::make_shared<FakeActivation>(s, testing::StandInCodec(), log), "Card", ""};
  int manager = 0;
  auto e = VideoEncoder::NewFound(f, &manager, Spec());
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)->SetRate(3000));
  int texture_bytes[1] = {0};
  Encoded got = (*e)->EncodeTexture(texture_bytes, false);
  EXPECT_FALSE(got.error);
  // The software way cannot go without them.
  FakeMedia media;
  media.software.has_codec = false;
  auto soft = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().message().rfind("the encoder's settings: ", 0), 0u);
  // Nor a card encoder that can't take pictures from the card.
  TransformScript unaware;
  unaware.d3d11_aware = false;
  Found u{std::make_shared<FakeActivation>(unaware, testing::StandInCodec(), log), "Old Card", ""};
  auto old = VideoEncoder::NewFound(u, &manager, Spec());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "Old Card: it doesn't take pictures from the graphics card's memory");
  EXPECT_FALSE(u.taken);
}

TEST(Encoder, NoVideoWhenTheClassIsMissing) {
  FakeMedia media;
  media.software_fails = mf::kClassNotRegistered;
  auto e = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrNoVideo()));
  EXPECT_EQ(e.error().message(),
            "no video features on this system: no H.264 encoder (an N or KN edition needs Microsoft's Media Feature "
            "Pack): CoCreateInstance: 0x80040154");
  media.software_fails = Code(0x80004005);
  auto other = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrNoVideo()));
  EXPECT_EQ(other.error().message(), "the H.264 encoder: CoCreateInstance: 0x80004005");
}

TEST(Encoder, NotAcceptingDrainsFirstInOrder) {
  // A transform that still holds an output refuses the next picture once.
  struct Holding : Media {
    FakeMedia inner;
    testing::FakeTransform* made = nullptr;
    base::Result<std::function<void()>> Start() override { return inner.Start(); }
    std::vector<Found> Find(bool h, bool w) override { return inner.Find(h, w); }
    base::Result<std::unique_ptr<Transform>> CreateSoftware() override {
      auto t = std::make_unique<testing::FakeTransform>(TransformScript{}, testing::StandInCodec(), inner.software_log);
      made = t.get();
      return std::unique_ptr<Transform>(std::move(t));
    }
    base::Result<std::shared_ptr<void>> DeviceManager(void* d) override { return inner.DeviceManager(d); }
  } media;
  auto e = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_TRUE(e);
  media.made->Preload({0, 0, 0, 1, 0x41, 0x9a, 0xEE});
  media.made->set_not_accepting(1);
  Encoded got = (*e)->Encode(base::Bytes(64 * 64 * 3 / 2, 7), false);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.outputs.size(), 2u);
  EXPECT_EQ(got.outputs[0].back(), 0xEE);  // the drained one first
  EXPECT_EQ(got.outputs[1].back(), 7);
}

TEST(Encoder, Frames) {
  FakeMedia media;
  media.software.in_band_params = false;
  auto e = VideoEncoder::NewSoftware(media, Spec());
  ASSERT_TRUE(e);
  Encoded got = (*e)->Encode(base::Bytes(64 * 64 * 3 / 2, 9), false);
  ASSERT_EQ(got.outputs.size(), 1u);
  auto f = (*e)->Frame(got.outputs[0]);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key);
  EXPECT_EQ(f->params, (base::Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}));
  EXPECT_EQ(f->w, 64);
  // Parameter sets or supplemental units alone give no frame.
  EXPECT_FALSE((*e)->Frame({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x06, 0x05}));
}

TEST(Encoder, AsynchronousTransforms) {
  DriverWaits quick;
  quick.need_input = std::chrono::milliseconds(50);
  quick.output = std::chrono::milliseconds(20);
  quick.late_output = std::chrono::milliseconds(5);
  TransformScript s;
  s.async = true;
  auto log = std::make_shared<TransformLog>();
  int manager = 0;
  Found f{std::make_shared<FakeActivation>(s, testing::StandInCodec(), log), "Async", ""};
  auto e = VideoEncoder::NewFound(f, &manager, Spec(), quick);
  ASSERT_TRUE(e);
  int tex = 0;
  for (int i = 0; i < 3; ++i) {
    Encoded got = (*e)->EncodeTexture(&tex, false);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.outputs.size(), 1u);
  }
  (*e)->Close();
  EXPECT_EQ(log->messages.back(), mf::kEndStreaming);
  EXPECT_TRUE(log->shut);

  s.stops_asking = true;
  Found g{std::make_shared<FakeActivation>(s, testing::StandInCodec(), log), "Mute", ""};
  auto mute = VideoEncoder::NewFound(g, &manager, Spec(), quick);
  ASSERT_TRUE(mute);
  Encoded got = (*mute)->EncodeTexture(&tex, false);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "the encoder stopped asking for pictures");

  // One whose output does not come back within the wait gives none for that picture.
  s.stops_asking = false;
  s.silent = true;
  Found h{std::make_shared<FakeActivation>(s, testing::StandInCodec(), log), "Slow", ""};
  auto slow = VideoEncoder::NewFound(h, &manager, Spec(), quick);
  ASSERT_TRUE(slow);
  got = (*slow)->EncodeTexture(&tex, false);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.outputs.empty());
}

#ifndef _WIN32
testing::CodecMaker X264Codec() {
  return [](int w, int h, int fps, int kbps) {
    auto x = std::make_shared<testing::X264>(w, h, fps, kbps);
    return [x](std::span<const uint8_t> nv12, bool key) { return x->Encode(nv12, key); };
  };
}

TEST(Encoder, RealPicturesDecode) {
  FakeMedia media;
  media.codec = X264Codec();
  auto e = VideoEncoder::NewSoftware(media, Spec(128, 64));
  ASSERT_TRUE(e);
  base::Bytes pic(128 * 64 * 3 / 2, 128);
  std::fill(pic.begin(), pic.begin() + 128 * 64, 235);
  Encoded got = (*e)->Encode(pic, true);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.outputs.size(), 1u);
  auto f = (*e)->Frame(got.outputs[0]);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key);
  EXPECT_FALSE(f->params.empty());
  testing::H264Decoder d;
  base::Bytes unit = f->params;
  unit.insert(unit.end(), f->data.begin(), f->data.end());
  auto p = d.Decode(unit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 128);
  EXPECT_NEAR(p->luma[64 * 32 + 64], 235, 2);
}
#endif

}  // namespace
}  // namespace quillmere::winscreen
