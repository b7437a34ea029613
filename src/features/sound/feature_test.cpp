#include "features/sound/feature.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::sound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A recorder whose chunks the test hands over.
struct FakeRecorder {
  std::mutex mu;
  sound::Deliver deliver;
  int starts = 0, stops = 0;
  std::optional<std::string> fail;

  sound::Recorder Start() {
    return [this](sound::Deliver d) -> base::Result<sound::Stop> {
      std::lock_guard lock(mu);
      ++starts;
      if (fail) return base::Fail(*fail);
      deliver = std::move(d);
      return sound::Stop([this] {
        std::lock_guard lock(mu);
        ++stops;
        deliver = nullptr;
      });
    };
  }
  // Hands one chunk of the value to the host, when recording; false otherwise.
  bool Play(int16_t value) {
    sound::Deliver d;
    {
      std::lock_guard lock(mu);
      d = deliver;
    }
    if (!d) return false;
    std::vector<uint8_t> chunk(sound::kChunkBytes);
    for (size_t i = 0; i < chunk.size(); i += 2) base::PutU16(chunk.data() + i, static_cast<uint16_t>(value));
    d(chunk, base::Clock::now());
    return true;
  }
  std::pair<int, int> Counts() {
    std::lock_guard lock(mu);
    return {starts, stops};
  }
};

class SoundFeatureTest : public ::testing::Test, protected host::DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-sound"));
    host::Config cfg;
    cfg.name = "Studio PC";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    sound_ = sound::Feature::Attach(*host_, recorder_.Start(), Times());
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    sound_->Close();
    host_.reset();
  }
  // The decision soon after a wish may come before the host has made its
  // link the watcher (the host handles the record after the feature saw
  // it): the re-check, short here, decides again.
  virtual sound::Feature::Times Times() { return {50ms, 20ms}; }
  std::unique_ptr<host::Phone> Watching(uint8_t seed, const std::string& info) {
    auto phone = host::PairedPhone(*store_, host_->ListeningPort(), seed);
    if (phone) phone->Send(protocol::kClientInfo, info);
    return phone;
  }
  // Waits for the recorder to have been started at least that many times.
  bool WaitStarts(int starts) {
    return base::Eventually([&] { return recorder_.Counts().first >= starts; });
  }
  // Waits for the recorder to be started (or stopped) that many times.
  bool WaitCounts(int starts, int stops) {
    return base::Eventually([&] { return recorder_.Counts() == std::pair{starts, stops}; });
  }
  // The next SOUND_CHUNK's samples, checking its time.
  static std::optional<std::vector<uint8_t>> ChunkAt(host::Phone& phone, base::Duration within = 3s) {
    auto r = phone.NextOf(protocol::kSoundChunk, within);
    if (!r) return std::nullopt;
    auto p = r->payload();
    EXPECT_EQ(p.size(), 8 + sound::kChunkBytes);
    if (p.size() < 8) return std::nullopt;
    EXPECT_GE(static_cast<int64_t>(base::GetU64(p.data())), 0);
    return std::vector<uint8_t>(p.begin() + 8, p.end());
  }

  std::unique_ptr<host::Host> host_;
  FakeRecorder recorder_;
  std::shared_ptr<sound::Feature> sound_;
};

TEST_F(SoundFeatureTest, TheWatcherThatAsksHearsUntilItStopsAsking) {
  base::LogCapture log;
  auto phone = Watching(1, R"({"name":"Kitchen phone","settings":{"audio":true}})");
  ASSERT_TRUE(phone);
  auto format = phone->NextOf(protocol::kSoundFormat);
  ASSERT_TRUE(format);
  EXPECT_EQ(std::vector<uint8_t>(format->payload().begin(), format->payload().end()),
            (std::vector<uint8_t>{0x00, 0x00, 0xBB, 0x80, 0x02}));
  ASSERT_TRUE(WaitCounts(1, 0));
  EXPECT_TRUE(log.WaitFor("audio: sending this computer's sound to Kitchen phone"));
  ASSERT_TRUE(recorder_.Play(1000));
  auto chunk = ChunkAt(*phone);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(base::GetU16(chunk->data()), 1000u);

  phone->Send(protocol::kSettings, R"({"maxFps":30})");  // no audio member: the wish stays
  phone->Send(protocol::kSettings, R"(not json)");
  // The pong comes after the host handled both; a decision then still records.
  phone->Send(protocol::kPing);
  ASSERT_TRUE(phone->NextOf(protocol::kPong));
  sound_->Sync();
  EXPECT_EQ(recorder_.Counts(), (std::pair{1, 0}));

  phone->Send(protocol::kSettings, R"({"audio":false})");
  ASSERT_TRUE(WaitCounts(1, 1));
  EXPECT_TRUE(log.WaitFor("audio: stopped"));

  // Asking again makes it the one that hears once more: SOUND_FORMAT again.
  phone->Send(protocol::kSettings, R"({"audio":true})");
  EXPECT_TRUE(phone->NextOf(protocol::kSoundFormat));
  ASSERT_TRUE(WaitCounts(2, 1));
}

TEST_F(SoundFeatureTest, OnlyAWatcherThatWantsVideoAndAudioHears) {
  struct Case {
    const char* name;
    const char* info;
  };
  const std::vector<Case> cases = {
      {"no wish", R"({"name":"A"})"},
      {"audio off", R"({"name":"B","settings":{"audio":false}})"},
      {"no video", R"({"name":"C","settings":{"audio":true,"video":false}})"},
  };
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = Watching(seed++, c.info);
    ASSERT_TRUE(phone);
    EXPECT_FALSE(phone->NextOf(protocol::kSoundFormat, 300ms));
    EXPECT_EQ(recorder_.Counts(), (std::pair{0, 0}));
  }
}

// Decisions only when the test asks for them, so a chunk meets a watcher
// that changed after the last decision.
class SoundBetweenDecisionsTest : public SoundFeatureTest {
  sound::Feature::Times Times() override { return {24h, 24h}; }
};

TEST_F(SoundBetweenDecisionsTest, ALinkThatStopsWatchingHearsNothingMore) {
  auto phone = Watching(2, R"({"name":"Old phone","settings":{"audio":true}})");
  ASSERT_TRUE(phone);
  ASSERT_TRUE(base::Eventually([&] { return host_->WatcherWithVideo() != nullptr; }));
  sound_->Sync();
  ASSERT_TRUE(phone->NextOf(protocol::kSoundFormat));
  ASSERT_TRUE(recorder_.Play(500));
  ASSERT_TRUE(ChunkAt(*phone));

  phone->Send(protocol::kStopPicture);
  ASSERT_TRUE(base::Eventually([&] { return host_->WatcherWithVideo() == nullptr; }));
  ASSERT_TRUE(recorder_.Play(500));  // still recording: no decision ran yet
  EXPECT_FALSE(phone->NextOf(protocol::kSoundChunk, 300ms));
  sound_->Sync();
  EXPECT_EQ(recorder_.Counts(), (std::pair{1, 1}));
}

TEST_F(SoundFeatureTest, ANewWatcherGetsTheFormatAndTheChunksAtOnce) {
  auto first = Watching(3, R"({"name":"Old phone","settings":{"audio":true}})");
  ASSERT_TRUE(first && first->NextOf(protocol::kSoundFormat));
  ASSERT_TRUE(WaitCounts(1, 0));

  auto second = Watching(4, R"({"name":"New phone","settings":{"audio":true}})");
  ASSERT_TRUE(second && second->NextOf(protocol::kSoundFormat));
  ASSERT_TRUE(recorder_.Play(700));
  EXPECT_TRUE(ChunkAt(*second));
  EXPECT_FALSE(first->NextOf(protocol::kSoundChunk, 300ms));
  EXPECT_EQ(recorder_.Counts(), (std::pair{1, 0}));  // the recording went on

  second.reset();  // the last that asked goes: the recording stops
  ASSERT_TRUE(WaitCounts(1, 1));
}

TEST_F(SoundFeatureTest, ARecorderThatCannotStartIsTriedAgainWithoutAnotherFormat) {
  base::LogCapture log;
  recorder_.fail = "Windows's sound devices: creating the device enumerator: 0x80040154";
  auto phone = Watching(5, R"({"name":"Phone","settings":{"audio":true}})");
  ASSERT_TRUE(phone && phone->NextOf(protocol::kSoundFormat));
  EXPECT_TRUE(log.WaitFor("audio: recording this computer's sound: Windows's sound devices"));
  phone->Send(protocol::kSettings, R"({"audio":true})");
  ASSERT_TRUE(WaitStarts(2));
  EXPECT_FALSE(phone->NextOf(protocol::kSoundFormat, 200ms));
  EXPECT_EQ(recorder_.Counts().second, 0);
}

}  // namespace
}  // namespace quillmere::sound
