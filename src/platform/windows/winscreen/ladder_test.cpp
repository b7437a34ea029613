#include "platform/windows/winscreen/ladder.h"

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "platform/windows/winscreen/pipeline.h"

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

TEST(Ladder, GivesUpAndComesBack) {
  base::LogCapture log;
  Ladder l;
  const TimePoint t0 = TimePoint{} + 1h;
  EXPECT_FALSE(l.SilentStart(t0));
  EXPECT_TRUE(l.SilentStart(t0));  // the second in a row gives duplication up
  EXPECT_FALSE(l.Choose(t0 + 599s, true, false, 600s).duplication);
  auto w = l.Choose(t0 + 600s, true, false, 600s);  // ten minutes on
  EXPECT_TRUE(w.duplication);
  EXPECT_TRUE(w.card);
  EXPECT_EQ(l.quiet_starts, 0);

  // A silent start followed by a stream that gives frames starts the count afresh.
  EXPECT_FALSE(l.SilentStart(t0));
  l.Pictured(true);
  EXPECT_FALSE(l.SilentStart(t0));

  l.EndedEarly(t0, false, true, "source");
  EXPECT_TRUE(log.Has("winscreen: picture: ended_before_picture (source)"));
  l.EndedEarly(t0, false, true, "source");
  EXPECT_TRUE(l.no_duplication);
  EXPECT_TRUE(log.Has("winscreen: picture: ended_before_picture: twice in a row on Desktop Duplication; GDI starts "
                      "every stream for a while"));
  l.DuplicationWorks();
  EXPECT_FALSE(l.no_duplication);

  l.EndedEarly(t0, true, false, "encoder");
  EXPECT_TRUE(l.no_card);
  EXPECT_FALSE(l.Choose(t0, true, false, 600s).card);
  EXPECT_FALSE(l.Choose(t0, false, true, 600s).duplication);
  l.CardGone("card_failed", "again");  // already given up: not logged twice
  EXPECT_FALSE(log.Has("winscreen: picture: card_failed"));
}

TEST(Ladder, PictureWatchVerdicts) {
  Timings t;
  const TimePoint t0 = TimePoint{} + 1h;
  PicWatch w;
  w.watch_from = t0;
  EXPECT_EQ(w.Verdict(t0 + 1499ms, false, false, true, t), "");
  EXPECT_EQ(w.Verdict(t0 + 1500ms, false, false, true, t), "duplication_silent");
  EXPECT_EQ(w.Verdict(t0 + 1500ms, false, true, true, t), "");   // a locked wait never counts
  EXPECT_EQ(w.Verdict(t0 + 1500ms, false, false, false, t), "");  // GDI is not watched for silence
  EXPECT_EQ(w.Verdict(t0 + 1500ms, true, false, true, t), "");
  EXPECT_TRUE(w.Encoded(t0, true));
  EXPECT_FALSE(w.Encoded(t0, true));
  w.lost_since = t0;
  EXPECT_EQ(w.Verdict(t0 + 2999ms, false, false, true, t), "");
  EXPECT_EQ(w.Verdict(t0 + 3s, false, false, true, t), "duplication_lost");
  w.lost_since = {};
  for (int i = 0; i < 5; ++i) w.Encoded(t0, false);
  EXPECT_EQ(w.Verdict(t0 + 2s, true, false, true, t), "");  // frames came before: six are needed
  w.Encoded(t0, false);
  EXPECT_EQ(w.Verdict(t0 + 1499ms, true, false, true, t), "");
  EXPECT_EQ(w.Verdict(t0 + 1500ms, true, false, true, t), "encoder_silent");
}

TEST(Ladder, LookAgainBacksOff) {
  Timings t;
  LookAgain l;
  const TimePoint t0 = TimePoint{} + 1h;
  l.Arm(t0, t);
  std::vector<Nanos> waits{l.backoff};
  l.Arm(t0, t);  // armed: nothing
  for (int i = 0; i < 6; ++i) {
    l.Again(t0, t);
    waits.push_back(l.backoff);
  }
  EXPECT_EQ(waits, (std::vector<Nanos>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  l.held_since = t0;
  l.Holding(t0 + 59s, t);
  EXPECT_EQ(l.backoff, Nanos(60s));
  l.Holding(t0 + 60s, t);
  EXPECT_EQ(l.backoff, Nanos(0));
}

TEST(Ladder, SlowWatch) {
  Timings t;
  SlowWatch s;
  const TimePoint t0 = TimePoint{} + 1h;
  const Nanos frame = 16ms;
  for (int i = 0; i < 18; ++i) EXPECT_FALSE(s.Add(t0 + i * 10ms, 40ms, frame, t));
  EXPECT_FALSE(s.Add(t0 + 3s, 40ms, frame, t));  // fewer than 20 in the window: no verdict
  for (int i = 0; i < 25; ++i) s.Add(t0 + 3s + i * 10ms, 40ms, frame, t);
  EXPECT_TRUE(s.Add(t0 + 6s, 40ms, frame, t));
  for (int i = 0; i < 25; ++i) s.Add(t0 + 6s + i * 10ms, 30ms, frame, t);
  EXPECT_FALSE(s.Add(t0 + 9s, 30ms, frame, t));  // within two frames' time
}

TEST(Pipeline, Sizing) {
  struct Case {
    int w, h, cap, halvings, shrink;
  } cases[] = {
      {2560, 1440, 4096000, 0, 1}, {3840, 2160, 4096000, 0, 2}, {7680, 4320, 4096000, 0, 4},
      {1280, 720, 100000, 0, 2},   {3840, 2160, 2088960, 0, 2}, {3840, 2160, 2088960, 1, 4},
      {3840, 2160, 2088960, 2, 4}, {1366, 768, 4096000, 0, 1},  {1280, 720, 4096000, 1, 2},
      {1280, 720, 4096000, 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ShrinkFor(c.w, c.h, c.cap, c.halvings), c.shrink) << c.w << " " << c.cap;
  host::video::Options o;
  EXPECT_EQ(ProcessorCap(o), 4096000);
  o.max_pixels = 5000000;
  EXPECT_EQ(ProcessorCap(o), 4096000);
  o.max_pixels_h264 = 2088960;
  EXPECT_EQ(ProcessorCap(o), 2088960);
}

TEST(Ladder, Percentile) {
  std::vector<Nanos> ten;
  for (int i = 10; i >= 1; --i) ten.push_back(Nanos(i));
  EXPECT_EQ(Percentile95(ten), Nanos(10));  // index 9
  std::vector<Nanos> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(Nanos(i));
  EXPECT_EQ(Percentile95(hundred), Nanos(95));
}

}  // namespace
}  // namespace quillmere::winscreen
