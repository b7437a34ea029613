// The pump against a scripted source on a clock of its own: the source moves
// the clock, plays the host (it takes each frame as soon as it is queued,
// and asks what the script says when the script says it) and notes every
// picture asked of it, so a case runs the same on any machine.

#include "host/screen/pump.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillmere::host::screen {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using base::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1h;

double At(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - kT0).count(); }

struct Script {
  int fps = 60;
  bool drawn = true;         // pictures whenever asked; else only the first and one per damage
  std::vector<Ms> damage{};  // when the picture changes
  Ms cost = 1ms;             // how long making a picture takes
  std::vector<Ms> refine{};
  std::vector<std::pair<Ms, std::function<void(Pump&)>>> asks{};  // the host's, in time order
  std::pair<Ms, Ms> busy{};  // the host sends from first to second
  std::optional<Ms> stop_in_make{};  // the host stops the stream then, while a picture is made
  Ms end = 990ms;            // the host stops the stream then
};

struct Asked {
  double at;  // ms
  Ask ask;
  int kbps;
};

struct Sent {
  double at;  // ms, when the host took it
  video::Frame frame;
};

class ScriptedSource final : public PictureSource {
 public:
  explicit ScriptedSource(Script s) : s_(std::move(s)) {}

  void Attach(Pump* pump) { pump_ = pump; }
  Clock::time_point Now() const { return now_; }

  base::Status Begin(const base::Context&) override {
    ++begins;
    return base::Ok();
  }
  Seen Wait(Clock::time_point next, Clock::time_point until) override {
    Take();
    Clock::time_point to = std::min(until, kT0 + s_.end);
    if (s_.drawn) to = std::min(to, next);
    if (damage_ < s_.damage.size()) to = std::min(to, kT0 + s_.damage[damage_]);
    if (asks_ < s_.asks.size()) to = std::min(to, kT0 + s_.asks[asks_].first);
    for (Ms edge : {s_.busy.first, s_.busy.second}) {
      if (kT0 + edge > now_) to = std::min(to, kT0 + edge);
    }
    now_ = std::max(now_, to);
    Host();
    bool fresh = s_.drawn;
    while (damage_ < s_.damage.size() && kT0 + s_.damage[damage_] <= now_) {
      got_ = kT0 + s_.damage[damage_++];
      fresh = true;
    }
    return {.fresh = fresh};
  }
  void Wake() override {}
  Made Make(const Ask& ask) override {
    asked.push_back({At(now_), ask, kbps_});
    const Clock::time_point done = now_ + s_.cost;
    if (s_.stop_in_make && kT0 + *s_.stop_in_make >= now_ && kT0 + *s_.stop_in_make < done) {
      now_ = kT0 + *s_.stop_in_make;
      pump_->encoder()->Stop();
    }
    now_ = done;
    video::Frame f;
    f.data = {uint8_t(ask.pts)};
    f.key = ask.key;
    f.w = f.h = 16;
    Made made;
    made.frames.push_back(std::move(f));
    if (!s_.drawn && !ask.repeat) made.got = got_;
    return made;
  }
  void SetBitrate(int kbps) override {
    rates.push_back({At(now_), kbps});
    kbps_ = kbps;
  }
  void End() override {
    ++ends;
    Take();
    ended.Set();
  }

  int begins = 0, ends = 0;
  base::Event ended;
  std::vector<Asked> asked;
  std::vector<Sent> sent;
  std::vector<std::pair<double, int>> rates;

 private:
  // The host: takes what is queued, sends for as long as the script says, asks and stops on time.
  void Host() {
    auto& enc = *pump_->encoder();
    enc.Sending(now_ >= kT0 + s_.busy.first && now_ < kT0 + s_.busy.second);
    while (asks_ < s_.asks.size() && kT0 + s_.asks[asks_].first <= now_) s_.asks[asks_++].second(*pump_);
    if (now_ >= kT0 + s_.end) enc.Stop();
    Take();
  }
  void Take() {
    while (auto f = pump_->encoder()->Frames().TryReceive()) sent.push_back({At(now_), std::move(*f)});
  }

  Script s_;
  Pump* pump_ = nullptr;
  Clock::time_point now_ = kT0;
  Clock::time_point got_ = kT0;  // the still picture there from the start
  size_t damage_ = 0, asks_ = 0;
  int kbps_ = 8000;
};

// Runs the script to its end.
std::shared_ptr<ScriptedSource> Play(Script s) {
  const int fps = s.fps;
  std::vector<base::Duration> refine(s.refine.begin(), s.refine.end());
  auto src = std::make_shared<ScriptedSource>(std::move(s));
  Pump pump(src, {.name = "test", .fps = fps, .kbps = 8000, .refine = refine, .now = [src] { return src->Now(); }});
  src->Attach(&pump);
  pump.Start();
  EXPECT_TRUE(src->ended.WaitFor(base::Context::Background(), 20s));
  EXPECT_TRUE(pump.Stop(20s));
  EXPECT_TRUE(pump.encoder()->Frames().Closed());
  EXPECT_EQ(src->begins, 1);
  EXPECT_EQ(src->ends, 1);
  return src;
}

std::vector<double> MadeAt(const ScriptedSource& s) {
  std::vector<double> out;
  for (const Asked& a : s.asked) out.push_back(a.at);
  return out;
}

// Pacing: a drawn screen at the rate asked, and one that takes longer than a slot to make a picture.
TEST(Pump, PacesToTheRateAsked) {
  struct Case {
    const char* name;
    int fps;
    Ms cost;
    size_t frames;   // in the 990 ms before the stop
    double spacing;  // ms between pictures
  } cases[] = {
      {"30 Hz", 30, 2ms, 30, 1000.0 / 30},
      {"60 Hz", 60, 2ms, 60, 1000.0 / 60},
      {"90 Hz", 90, 2ms, 90, 1000.0 / 90},
      {"60 Hz asked of a source that takes 25 ms a picture", 60, 25ms, 40, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Play({.fps = c.fps, .cost = c.cost});
    ASSERT_EQ(s->asked.size(), c.frames);
    ASSERT_EQ(s->sent.size(), c.frames);
    const double slot = 1000.0 / c.fps;
    for (size_t i = 0; i < s->asked.size(); ++i) {
      const Asked& a = s->asked[i];
      EXPECT_NEAR(a.at, double(i) * c.spacing, 1e-3) << "picture " << i;
      EXPECT_EQ(a.ask.key, i == 0) << "picture " << i;
      // Never ahead of its slot, and never more than two behind it.
      EXPECT_LE(double(a.ask.pts) * slot, a.at + 1e-3) << "picture " << i;
      EXPECT_GE(double(a.ask.pts + 2) * slot, a.at) << "picture " << i;
      if (i > 0) {
        EXPECT_GT(a.ask.pts, s->asked[i - 1].ask.pts);
      }
      // Stamped when it was asked for, and handed over when made.
      EXPECT_NEAR(At(s->sent[i].frame.at), a.at, 1e-3);
      EXPECT_NEAR(s->sent[i].at, a.at + double(c.cost.count()), 1e-3);
    }
  }
}

// What a screen that sends pictures only when something changes gets made,
// with the host's asks between.
TEST(Pump, StillScreensAndTheHostsAsks) {
  auto key = [](Pump& p) { EXPECT_TRUE(p.encoder()->ForceKey()); };
  auto refresh = [](Pump& p) { p.Refresh(); };
  struct Case {
    const char* name;
    Script script;
    std::vector<double> made;  // ms
    std::vector<bool> keys;
    std::vector<bool> repeats;
  } cases[] = {
      {"one picture, then nothing until the screen changes", {.drawn = false, .damage = {500ms}}, {0, 500},
       {true, false}, {false, false}},
      {"a still picture made again to sharpen it, twice",
       {.drawn = false, .damage = {500ms}, .refine = {120ms, 350ms}},
       {0, 121, 472, 500, 621, 972},  // each 1 ms after the last picture was made
       {true, false, false, false, false, false},
       {false, true, true, false, true, true}},
      {"a key frame asked of a still screen comes at once", {.drawn = false, .asks = {{300ms, key}}}, {0, 300},
       {true, true}, {false, false}},
      {"a refresh of a still screen", {.drawn = false, .asks = {{300ms, refresh}}}, {0, 300}, {true, false},
       {false, false}},
      {"a change 5 ms after the last picture waits for its slot", {.drawn = false, .damage = {5ms}},
       {0, 1000.0 / 60}, {true, false}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Play(c.script);
    EXPECT_EQ(MadeAt(*s).size(), c.made.size());
    for (size_t i = 0; i < std::min(s->asked.size(), c.made.size()); ++i) {
      EXPECT_NEAR(s->asked[i].at, c.made[i], 1e-3) << "picture " << i;
      EXPECT_EQ(s->asked[i].ask.key, c.keys[i]) << "picture " << i;
      EXPECT_EQ(s->asked[i].ask.repeat, c.repeats[i]) << "picture " << i;
    }
    // A still picture again, and the first one there before the stream, are stamped when they were made.
    ASSERT_EQ(s->sent.size(), s->asked.size());
    for (size_t i = 0; i < s->sent.size(); ++i) {
      if (s->asked[i].ask.repeat) {
        EXPECT_NEAR(At(s->sent[i].frame.at), s->asked[i].at, 1e-3);
      }
    }
  }
}

TEST(Pump, ABitrateStepReachesTheNextPicture) {
  auto s = Play({.fps = 30, .asks = {{300ms, [](Pump& p) { EXPECT_TRUE(p.encoder()->SetBitrate(3000)); }}}});
  ASSERT_EQ(s->rates.size(), 1u);
  EXPECT_EQ(s->rates[0].second, 3000);
  EXPECT_GE(s->rates[0].first, 300);
  for (const Asked& a : s->asked) EXPECT_EQ(a.kbps, a.at < 300 ? 8000 : 3000) << a.at;
}

TEST(Pump, HoldsBackWhileTheHostSends) {
  auto s = Play({.fps = 60, .busy = {100ms, 200ms}});
  bool after = false;
  for (const Asked& a : s->asked) {
    EXPECT_FALSE(a.at >= 100 && a.at < 200) << a.at;
    if (a.at == 200) {
      after = true;
      EXPECT_EQ(a.ask.pts, 12);  // the slot of now: the ones that passed are skipped
    }
  }
  EXPECT_TRUE(after);
}

TEST(Pump, AStopWhileAPictureIsMadeSendsNothingMore) {
  auto s = Play({.fps = 60, .cost = 5ms, .stop_in_make = 102ms});
  ASSERT_EQ(s->asked.size(), 7u);  // the seventh, at 100 ms, was being made
  EXPECT_EQ(s->sent.size(), 6u);
  EXPECT_NEAR(s->asked.back().at, 100, 1e-3);  // and none after it
}

class FailingSource final : public PictureSource {
 public:
  base::Status Begin(const base::Context&) override { return base::Fail("no pictures here"); }
  Seen Wait(Clock::time_point, Clock::time_point) override {
    ++calls;
    return {};
  }
  void Wake() override {}
  Made Make(const Ask&) override {
    ++calls;
    return {};
  }
  void SetBitrate(int) override {}
  void End() override { ++ends; }
  int calls = 0, ends = 0;
};

TEST(Pump, AFailedStartIsReportedAndEndsTheStream) {
  auto src = std::make_shared<FailingSource>();
  Pump pump(src, {});
  pump.Start();
  auto started = pump.Started(20s);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().message(), "no pictures here");
  EXPECT_TRUE(pump.Stop(20s));
  EXPECT_TRUE(pump.encoder()->Frames().Closed());
  EXPECT_EQ(src->calls, 0);
  EXPECT_EQ(src->ends, 1);
}

}  // namespace
}  // namespace quillmere::host::screen
