#include "features/sound/loopback.h"

#include <gtest/gtest.h>

#include "core/base/log_capture.h"

namespace quillmere::sound {
namespace {

using namespace std::chrono_literals;

// Wherever the recorder runs (wine often has no loopback device), it either
// refuses to start with the enumerator's error, or starts and, when there is
// no device to record, says so once and keeps trying; stop returns at once.
TEST(Loopback, StartsOrSaysWhyAndStops) {
  base::LogCapture log;
  LoopbackTimes times;
  times.retry = 20ms;
  std::atomic<int> chunks{0};
  auto recorder = LoopbackRecorder(times);
  auto stop = recorder([&](std::span<const uint8_t> c, base::Clock::time_point) {
    EXPECT_EQ(c.size(), kChunkBytes);
    ++chunks;
  });
  if (!stop) {
    EXPECT_EQ(stop.error().message().rfind("Windows's sound devices: ", 0), 0u) << stop.error().message();
    return;
  }
  // Either the device's mix is recorded, or the missing device is logged.
  EXPECT_TRUE(log.WaitFor("audio: "));
  std::this_thread::sleep_for(100ms);
  int tries = 0;
  for (const auto& l : log.lines()) tries += l.rfind("audio: no output device to record yet (", 0) == 0;
  EXPECT_LE(tries, 1) << "each new error text is logged once";
  for (const auto& l : log.lines()) {
    if (l.rfind("audio: no output device to record yet (", 0) == 0) {
      EXPECT_NE(l.find("); trying again every 20ms"), std::string::npos) << l;
    }
  }
  (*stop)();
  (*stop)();
}

}  // namespace
}  // namespace quillmere::sound
