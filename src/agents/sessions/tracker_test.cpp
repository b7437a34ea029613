#include <gtest/gtest.h>

#include "agents/sessions/session.h"

namespace quillmere::agents::sessions {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1'800'000'000));

// One step of a case: a scan (or refresh) with its evidence, and the state it leads to.
struct Step {
  bool scan = true;
  double cpu = 0;
  int mark = 0;
  std::optional<Report> report = std::nullopt;
  State want = "";
  std::string why = "";
};

Report Rep(const char* via, const char* kind, Time at, const char* why = "") {
  Report r;
  r.via = via;
  r.kind = kind;
  r.at = at;
  r.waiting_for = why;
  return r;
}

TEST(TrackerTest, ReportsAndScansToStates) {
  const Report hook_done = Rep("hook", "done", kT0 + 1s);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first scan without history is idle", {{.want = "idle"}}},
      {"busy quiet busy quiet stays working",
       {{.cpu = 50, .want = "idle"}, {.cpu = 50, .want = "working"}, {.cpu = 0, .want = "working"},
        {.cpu = 50, .want = "working"}, {.cpu = 0, .want = "working"}}},
      {"a working period of two busy scans ends done after three quiet scans",
       {{.cpu = 50, .want = "idle"}, {.cpu = 50, .want = "working"}, {.cpu = 50, .want = "working"},
        {.want = "working"}, {.want = "working"}, {.want = "working"}, {.want = "done"}}},
      {"title marks decide over activity",
       {{.mark = 2, .want = "working"}, {.mark = 3, .want = "waiting", .why = "permission"}, {.mark = 1, .want = "done"}}},
      {"a markless title without earlier marks decides by activity", {{.mark = 1, .want = "idle"}}},
      {"status idle while working is done",
       {{.report = Rep("status", "working", kT0), .want = "working"}, {.report = Rep("status", "idle", kT0), .want = "done"}}},
      {"status idle while idle stays idle", {{.report = Rep("status", "idle", kT0), .want = "idle"}}},
      {"waiting for a question", {{.report = Rep("status", "waiting", kT0, "question"), .want = "waiting", .why = "question"}}},
      {"a stale hook done yields to work that activity shows",
       {{.cpu = 50, .report = hook_done, .want = "done"}, {.cpu = 50, .report = hook_done, .want = "done"},
        {.cpu = 50, .report = hook_done, .want = "working"}}},
      {"an idle session goes to done only on fresh evidence",
       {{.mark = 4, .want = "idle"}, {.mark = 4, .want = "idle"}}},
      {"ended kind is idle", {{.report = Rep("hook", "working", kT0), .want = "working"}, {.report = Rep("hook", "ended", kT0 + 2s), .want = "idle"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t(kT0);
    Time now = kT0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now += 2s;
      Observation obs;
      obs.now = now;
      obs.scan = s.scan;
      obs.cpu = s.cpu;
      obs.mark = s.mark;
      obs.report = s.report;
      t.Update(obs);
      EXPECT_EQ(t.state, s.want) << "step " << i;
      EXPECT_EQ(t.waiting_for, s.why) << "step " << i;
    }
  }
}

TEST(TrackerTest, TimesAndEnding) {
  Tracker t(kT0);
  Observation obs;
  obs.now = kT0 + 10s;
  obs.report = Rep("hook", "working", kT0 + 1h);  // a time in the future
  t.Update(obs);
  EXPECT_EQ(t.since, obs.now);
  obs.report = Rep("hook", "done", kT0 + 5s);
  t.Update(obs);
  EXPECT_EQ(t.state, "done");
  EXPECT_EQ(t.since, kT0 + 5s);
  // Typing into a finished turn makes it idle.
  obs.now = kT0 + 20s;
  obs.last_input = kT0 + 6s;
  t.Update(obs);
  EXPECT_EQ(t.state, "idle");
  EXPECT_FALSE(t.Ended(kT0 + 30s));

  Tracker w(kT0);
  obs = {};
  obs.now = kT0 + 1s;
  obs.report = Rep("status", "waiting", kT0, "permission");
  w.Update(obs);
  EXPECT_TRUE(w.Ended(kT0 + 40s));
  EXPECT_EQ(w.state, "error");
  EXPECT_EQ(w.since, kT0 + 40s);
}

TEST(TrackerTest, DoneForHalfAnHourIsIdle) {
  Tracker t(kT0);
  Observation obs;
  obs.now = kT0 + 1s;
  obs.report = Rep("status", "working", kT0);
  t.Update(obs);
  obs.report = Rep("status", "done", kT0 + 1s);
  t.Update(obs);
  ASSERT_EQ(t.state, "done");
  obs.now = kT0 + 1s + 30min;
  t.Update(obs);
  EXPECT_EQ(t.state, "idle");
  EXPECT_EQ(t.since, obs.now);
}

}  // namespace
}  // namespace quillmere::agents::sessions
