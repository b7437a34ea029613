#include "host/video/video.h"
#include "host/video/tuning.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere::host::video {
namespace {

using namespace std::chrono_literals;

TEST(Options, H264Pixels) {
  struct Case {
    int max, h264, want;
  } cases[] = {{2000000, 0, 2000000}, {2000000, 2088960, 2088960}, {0, 0, 0}, {500, -1, 500}};
  for (const auto& c : cases) {
    Options o;
    o.max_pixels = c.max;
    o.max_pixels_h264 = c.h264;
    EXPECT_EQ(o.H264Pixels(), c.want) << c.max << " " << c.h264;
  }
}

TEST(EncoderThreads, GrowWithThePictureAndStayBelowTheProcessors) {
  struct Case {
    int w, h;
    bool hevc;
    int processors, want;
  } cases[] = {
      {1280, 720, false, 16, 4},  {1920, 1080, false, 16, 4}, {1920, 1080, true, 16, 6},
      {3840, 2160, false, 16, 6}, {3840, 2160, true, 16, 8},  {3840, 2160, true, 4, 3},
      {1920, 1080, false, 2, 1},  {640, 480, false, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncoderThreads(c.w, c.h, c.hevc, c.processors), c.want) << c.w << "x" << c.h << " " << c.processors;
  }
}

TEST(X264Params, TheTuningInLibx264sWords) {
  SoftwareTuning frames;
  frames.sliced_threads = false;
  frames.sync_lookahead = 2;
  SoftwareTuning refresh;
  refresh.rc_lookahead = 5;
  refresh.intra_refresh = true;
  struct Case {
    SoftwareTuning t;
    const char* want;
  } cases[] = {
      {kLiveTuning, "sliced-threads=1:rc-lookahead=0:sync-lookahead=0"},
      {frames, "sliced-threads=0:rc-lookahead=0:sync-lookahead=2"},
      {refresh, "sliced-threads=1:rc-lookahead=5:sync-lookahead=0:intra-refresh=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(X264Params(c.t), c.want);
}

struct CountingChild : Child {
  std::atomic<int> kills{0};
  void Kill() override { ++kills; }
};

TEST(Encoder, StopRunsOnceFromManyTasks) {
  std::atomic<int> halts{0};
  auto child = std::make_shared<CountingChild>();
  Encoder enc(Controls{.halt = [&] { ++halts; }, .child = child});
  EXPECT_FALSE(enc.Stopped());
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { enc.Stop(); });
  tasks.clear();
  enc.Stop();
  EXPECT_TRUE(enc.Stopped());
  EXPECT_EQ(halts, 1);
  EXPECT_EQ(child->kills, 0);  // halt takes precedence
}

TEST(Encoder, StopWithoutHaltKillsTheChild) {
  auto child = std::make_shared<CountingChild>();
  Encoder enc(Controls{.child = child});
  enc.Stop();
  enc.Stop();
  EXPECT_EQ(child->kills, 1);
  Encoder bare;
  bare.Stop();  // nothing to call, no crash
  EXPECT_TRUE(bare.Stopped());
}

TEST(Encoder, KeyAndRateOnlyWhenGiven) {
  Encoder bare;
  EXPECT_FALSE(bare.ForceKey());
  EXPECT_FALSE(bare.SetBitrate(15000));
  int keys = 0, kbps = 0;
  Encoder enc(Controls{.key = [&] { ++keys; }, .rate = [&](int k) { kbps = k; }});
  EXPECT_TRUE(enc.ForceKey());
  EXPECT_TRUE(enc.SetBitrate(15000));
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(kbps, 15000);
}

TEST(Encoder, BusyWhileSendingOrAFrameWaits) {
  Encoder enc;
  EXPECT_FALSE(enc.Busy());
  enc.Sending(true);
  EXPECT_TRUE(enc.Busy());
  enc.Sending(false);
  ASSERT_TRUE(enc.Frames().TrySend(Frame{}));
  EXPECT_TRUE(enc.Busy());
  ASSERT_TRUE(enc.Frames().TrySend(Frame{}));
  EXPECT_FALSE(enc.Frames().TrySend(Frame{}));  // room for 2
  enc.Frames().TryReceive();
  enc.Frames().TryReceive();
  EXPECT_FALSE(enc.Busy());
}

TEST(Encoder, WaitSeesEachSource) {
  auto ctx = base::Context::Background();
  Encoder enc;
  EXPECT_EQ(enc.Wait(ctx, 1ms).kind, Encoder::Next::kTimeout);

  Frame f;
  f.w = 7;
  ASSERT_TRUE(enc.Frames().TrySend(f));
  ASSERT_TRUE(enc.NeedKey().TrySend({}));
  EXPECT_FALSE(enc.NeedKey().TrySend({}));  // room for 1
  EXPECT_EQ(enc.Wait(ctx).kind, Encoder::Next::kNeedKey);
  auto next = enc.Wait(ctx);
  ASSERT_EQ(next.kind, Encoder::Next::kFrame);
  EXPECT_EQ(next.frame.w, 7);

  // A frame queued before the close still arrives; then the end shows.
  ASSERT_TRUE(enc.Frames().TrySend(f));
  enc.Frames().Close();
  EXPECT_FALSE(enc.Frames().TrySend(f));
  EXPECT_EQ(enc.Wait(ctx).kind, Encoder::Next::kFrame);
  EXPECT_EQ(enc.Wait(ctx).kind, Encoder::Next::kClosed);

  auto done = ctx.Child();
  done.Cancel();
  EXPECT_EQ(enc.Wait(done).kind, Encoder::Next::kDone);
}

TEST(Encoder, WaitWakesForAFrameFromAnotherTask) {
  Encoder enc;
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    enc.Frames().TrySend(Frame{});
  });
  EXPECT_EQ(enc.Wait(base::Context::Background(), 10s).kind, Encoder::Next::kFrame);
}

// A stream task blocked on a full channel is freed by its stop signal, so it
// never hangs once the host has stopped reading.
TEST(Channel, SendWaitsForRoomOrStop) {
  Channel<int> ch(1);
  auto stop = base::Context::Background().Child();
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{true};
  std::jthread producer([&] { sent = ch.Send(2, stop); });
  std::this_thread::sleep_for(20ms);
  stop.Cancel();
  producer.join();
  EXPECT_FALSE(sent);

  std::jthread second([&] { sent = ch.Send(3, base::Context::Background()); });
  EXPECT_EQ(ch.Receive(base::Context::Background()), 1);
  second.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.TryReceive(), 3);
  ch.Close();
  EXPECT_FALSE(ch.Send(4, base::Context::Background()));
  EXPECT_EQ(ch.Receive(base::Context::Background()), std::nullopt);
}

}  // namespace
}  // namespace quillmere::host::video
