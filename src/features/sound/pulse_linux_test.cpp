#include "features/sound/pulse.h"

#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "features/sound/pulse_testing.h"

namespace quillmere::sound {
namespace {

using namespace std::chrono_literals;

class FakeSession : public Session {
 public:
  std::vector<std::string> AppEnv() const override { return {"PATH=/nowhere"}; }
  void Keep(const std::string& name, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    kept.emplace_back(name, args);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> kept;
};

TEST(SoundServer, KeepsTheServerThereIs) {
  struct Case {
    const char* name;
    std::set<std::string> present;
    bool ok;
    const char* kept;  // "" for none
    const char* log;   // "" for none
  };
  const std::vector<Case> cases = {
      {"pipewire-pulse before pulseaudio", {"pipewire-pulse", "pactl", "pulseaudio", "parec"}, true, "pipewire-pulse", ""},
      {"pulseaudio", {"pulseaudio", "parec"}, true, "pulseaudio", ""},
      {"pipewire-pulse without pactl falls back", {"pipewire-pulse", "pulseaudio", "parec"}, true, "pulseaudio", ""},
      {"no server", {"parec", "pactl"}, false, "", "audio: no PulseAudio or pipewire-pulse here: no sound"},
      {"no parec", {"pulseaudio"}, false, "pulseaudio", "audio: parec (pulseaudio-utils) is missing: no sound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto session = std::make_shared<FakeSession>();
    ServerConfig cfg;
    cfg.present = [&](const std::string& p) { return c.present.count(p) > 0; };
    base::Context stop = base::Context::Background().Child();
    EXPECT_EQ(StartServer(session, stop, cfg) != nullptr, c.ok);
    stop.Cancel();  // the sink's loader, where there is one, gives up
    std::lock_guard lock(session->mu);
    if (std::string(c.kept).empty()) {
      EXPECT_TRUE(session->kept.empty());
    } else {
      ASSERT_EQ(session->kept.size(), 1u);
      EXPECT_EQ(session->kept[0].first, c.kept);
      EXPECT_EQ(session->kept[0].second, c.kept == std::string("pulseaudio") ? PulseAudioArgs()
                                                                               : std::vector<std::string>{});
    }
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(log.Has(c.log));
    }
  }
}

TEST(SoundServer, PipewirePulseThatNeverTakesTheSinkIsLogged) {
  base::LogCapture log;
  auto session = std::make_shared<FakeSession>();  // pactl finds no server there
  ServerConfig cfg;
  cfg.present = [](const std::string&) { return true; };
  cfg.tries = 2;
  cfg.between = 1ms;
  auto server = StartServer(session, base::Context::Background(), cfg);
  EXPECT_TRUE(server);
  EXPECT_TRUE(log.WaitFor("audio: pipewire-pulse didn't answer; no sound"));
}

TEST(SoundServer, ItsSinkLoaderEndsWithIt) {
  auto session = std::make_shared<FakeSession>();
  ServerConfig cfg;
  cfg.present = [](const std::string&) { return true; };
  cfg.between = std::chrono::hours(1);  // it would wait that long for its first try
  auto server = StartServer(session, base::Context::Background(), cfg);
  ASSERT_TRUE(server);
  server.reset();  // returns once the loader has ended
  EXPECT_EQ(session.use_count(), 1);
}

TEST(SoundCapture, ReadsWholeChunksAndDropsTheQuietOnes) {
  std::vector<uint8_t> data;
  auto chunk = [&](int16_t value, int loud_at) {
    for (int i = 0; i < 1920; ++i) {
      const auto v = static_cast<uint16_t>(i == loud_at ? value : 0);
      data.push_back(static_cast<uint8_t>(v));
      data.push_back(static_cast<uint8_t>(v >> 8));
    }
  };
  chunk(4, 0);       // sent
  chunk(3, 10);      // quiet
  chunk(-4, 1919);   // sent
  chunk(-3, 1919);   // quiet
  data.insert(data.end(), 3000, 0x40);  // a short last read
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 1000) {  // in pieces that do not line up with chunks
      ASSERT_GT(write(fds[1], data.data() + at, std::min<size_t>(1000, data.size() - at)), 0);
    }
    close(fds[1]);
  });
  std::vector<std::vector<uint8_t>> got;
  ReadChunks(fds[0], [&](std::span<const uint8_t> c, base::Clock::time_point) { got.emplace_back(c.begin(), c.end()); });
  writer.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::vector<uint8_t>(data.begin(), data.begin() + 3840));
  EXPECT_EQ(got[1], std::vector<uint8_t>(data.begin() + 7680, data.begin() + 11520));
}

// A real server with the program's sink: a played tone comes back in chunks
// of the phones' format at its own frequency; silence gives nothing.
TEST(SoundCapture, RecordsTheSinkOfARealServer) {
  testing::PulseServer server;
  if (std::string lacking = server.Lacking(); !lacking.empty()) GTEST_SKIP() << lacking;
  std::mutex mu;
  std::vector<int16_t> samples;
  std::vector<size_t> sizes;
  auto capture = Start(server.Env(), [&](std::span<const uint8_t> c, base::Clock::time_point) {
    std::lock_guard lock(mu);
    sizes.push_back(c.size());
    for (size_t i = 0; i + 1 < c.size(); i += 2) samples.push_back(static_cast<int16_t>(c[i] | c[i + 1] << 8));
  });
  ASSERT_TRUE(capture) << capture.error().message();

  ASSERT_TRUE(server.Play(std::vector<int16_t>(48000 / 2 * 2, 0)));  // half a second of silence
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(sizes.empty());
  }
  ASSERT_TRUE(server.Play(testing::PulseServer::Tone(1000, 0.5, 8000)));
  base::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return samples.size() >= 48000 / 5 * 2;
      },
      5s);
  (*capture)->Stop();
  (*capture)->Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(samples.size(), 48000u / 5 * 2);
  for (size_t s : sizes) EXPECT_EQ(s, kChunkBytes);
  // The tone's own chunks (the first and last may hold its edges).
  std::vector<int16_t> middle(samples.begin() + 1920, samples.end() - 1920);
  EXPECT_NEAR(testing::PulseServer::Frequency(middle), 1000, 30);
  for (size_t i = 0; i + 1 < middle.size(); i += 2) ASSERT_EQ(middle[i], middle[i + 1]);
}

}  // namespace
}  // namespace quillmere::sound
