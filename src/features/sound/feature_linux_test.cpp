// The computer's sound end to end on Linux: a real sound server with the
// program's sink, parec recording its monitor, the host's sound feature and
// a phone watching the picture.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "core/protocol/kinds.h"
#include "features/sound/feature.h"
#include "host/screen/fake_screen.h"
#include "features/sound/pulse.h"
#include "features/sound/pulse_testing.h"

namespace quillmere::sound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SoundLinux, APhoneWatchingHearsAToneAndNothingOfSilence) {
  sound::testing::PulseServer server;
  if (std::string lacking = server.Lacking(); !lacking.empty()) GTEST_SKIP() << lacking;
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-sound-linux"));
  host::Config cfg;
  cfg.name = "Studio PC";
  auto host = host::Host::NewOn(data.store(), std::make_shared<host::screen::FakeScreen>(), cfg);
  sound::Feature::Times times;
  times.settle = 10ms;
  auto env = server.Env();
  auto sound = sound::Feature::Attach(*host, sound::PulseRecorder([env] { return env; }), times);
  ASSERT_TRUE(host->Listen("127.0.0.1:0"));

  auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 9);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Kitchen phone","settings":{"audio":true}})");
  auto format = phone->NextOf(protocol::kSoundFormat);
  ASSERT_TRUE(format);
  EXPECT_EQ(std::vector<uint8_t>(format->payload().begin(), format->payload().end()),
            (std::vector<uint8_t>{0x00, 0x00, 0xBB, 0x80, 0x02}));
  ASSERT_TRUE(base::Eventually([&] { return sound->Recording(); }));

  ASSERT_TRUE(server.Play(std::vector<int16_t>(48000 / 2 * 2, 0)));  // half a second of silence
  EXPECT_FALSE(phone->NextOf(protocol::kSoundChunk, 100ms));

  std::thread play([&] { server.Play(sound::testing::PulseServer::Tone(440, 0.6, 6000)); });
  std::vector<int16_t> samples;
  int64_t last_time = -1;
  while (samples.size() < 48000 / 2 * 2) {  // half a second of it
    auto r = phone->NextOf(protocol::kSoundChunk, 5s);
    if (!r) break;
    auto p = r->payload();
    ASSERT_EQ(p.size(), 8 + sound::kChunkBytes);
    const auto t = static_cast<int64_t>(base::GetU64(p.data()));
    EXPECT_GT(t, last_time);
    last_time = t;
    for (size_t i = 8; i + 1 < p.size(); i += 2) samples.push_back(static_cast<int16_t>(p[i] | p[i + 1] << 8));
  }
  play.join();
  ASSERT_GE(samples.size(), 48000u / 2 * 2);
  std::vector<int16_t> middle(samples.begin() + 1920, samples.end() - 1920);
  EXPECT_NEAR(sound::testing::PulseServer::Frequency(middle), 440, 20);

  phone->Send(protocol::kSettings, R"({"audio":false})");
  EXPECT_TRUE(base::Eventually([&] { return !sound->Recording(); }));
  sound->Close();
  host.reset();
}

}  // namespace
}  // namespace quillmere::sound
