#include "agents/sessions/screens.h"

#include <gtest/gtest.h>

#include "agents/sessions/wire.h"

namespace quillmere::agents::sessions {
namespace {

using namespace std::chrono_literals;

Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// A Claude Code session in a tmux pane waiting for permission, whose page asks question "q1".
Session Waiting(int64_t pid = 50) {
  Session s;
  s.found.pid = pid;
  s.found.start = 1000;
  s.found.tool = ClaudeCode;
  s.found.tmux = 40;
  s.state = "waiting";
  s.answer = "direct";
  agents::activity::Detail d;
  agents::activity::Ask ask;
  ask.id = "q1";
  ask.kind = "permission";
  ask.doing = agents::activity::Wants{"run", "npm test"};
  d.ask = ask;  // the list's short form
  d.page.ask = ask;
  s.detail = d;
  return s;
}

// Changes the page question of a session's details.
void WithPage(Session& s, const std::function<void(agents::activity::Ask&)>& change) {
  change(*s.detail->page.ask);
}

agents::activity::Choices Menu(int highlighted = 0) {
  agents::activity::Choices c;
  c.list = {{"1", "Yes", false}, {"2", "No, and tell Claude", true}};
  c.highlighted = highlighted;
  return c;
}

TEST(ScreensTest, WhichSessionsAreRead) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    bool console;
    bool reads;
  } cases[] = {
      {"waiting in tmux", [](Session&) {}, false, true},
      {"working", [](Session& s) { s.state = "working"; }, false, false},
      {"no answer path", [](Session& s) { s.answer = ""; }, false, false},
      {"codex", [](Session& s) { s.found.tool = Codex; }, false, true},
      {"another tool", [](Session& s) { s.found.tool = Gemini; }, false, false},
      {"no details", [](Session& s) { s.detail.reset(); }, false, false},
      {"a question", [](Session& s) { WithPage(s, [](agents::activity::Ask& a) { a.kind = "question"; }); }, false, false},
      {"a plan", [](Session& s) { WithPage(s, [](agents::activity::Ask& a) { a.kind = "plan"; }); }, false, true},
      {"several", [](Session& s) { WithPage(s, [](agents::activity::Ask& a) { a.several = true; }); }, false, false},
      {"no question id", [](Session& s) { WithPage(s, [](agents::activity::Ask& a) { a.id.clear(); }); }, false, false},
      {"in WSL", [](Session& s) { s.found.distro = "Ubuntu"; }, false, false},
      {"background", [](Session& s) { s.found.background = true; }, false, false},
      {"ended", [](Session& s) { s.ended = At(5); }, false, false},
      {"a console whose window is known", [](Session& s) { s.found.tmux = 0, s.answer = "switch"; }, true, true},
      {"a console without the helper", [](Session& s) { s.found.tmux = 0, s.answer = "switch"; }, false, false},
      {"a console reached directly", [](Session& s) { s.found.tmux = 0; }, true, false},
  };
  for (const auto& c : cases) {
    Session s = Waiting();
    c.change(s);
    EXPECT_EQ(ReadsChoices(s, c.console), c.reads) << c.name;
  }
}

TEST(ScreensTest, ChoicesGoIntoThePageQuestionOnly) {
  const Session s = Waiting();
  const Session with = WithChoices(Menu(1), s);
  ASSERT_TRUE(with.detail->page.ask);
  EXPECT_EQ(with.detail->page.ask->choices.size(), 2u);
  EXPECT_EQ(with.detail->page.ask->highlighted, 1);
  EXPECT_TRUE(with.detail->ask->choices.empty());  // the short form never carries them
  EXPECT_TRUE(s.detail->page.ask->choices.empty());
  EXPECT_TRUE(WithChoices(std::nullopt, s).detail->page.ask->choices.empty());
  // The same choices again, or none after some: what was put in is replaced.
  EXPECT_EQ(WithChoices(Menu(1), with).detail->page.ask->highlighted, 1);
  const Session cleared = WithChoices(std::nullopt, with);
  EXPECT_TRUE(cleared.detail->page.ask->choices.empty());
  EXPECT_FALSE(cleared.detail->page.ask->highlighted);

  // The open page carries them, highlighted 0 included; the entry's "ask" does not.
  const Session first = WithChoices(Menu(0), s);
  const std::string payload = EncodeAll({first}, std::nullopt, std::nullopt, {});
  const std::string open = WithOpen(payload, {first}, first.ID());
  EXPECT_NE(open.find(R"("open":{"ask":{"choices":[{"key":"1","label":"Yes"},{"key":"2","label":"No, and tell Claude","words":true}],"doing":{"kind":"run","what":"npm test"},"highlighted":0,"id":"q1","kind":"permission"},"id":"50-1000"},"sessions":)"),
            std::string::npos)
      << open;
}

struct Started {
  std::string id;
  std::shared_ptr<ScreenRead> record;
  Session copy;
  agents::activity::Asked asked;
};

struct ReadsFixture {
  ScreenReads reads;
  std::vector<Started> started;
  std::vector<Session> list = {Waiting(50), Waiting(60)};
  void Check(int64_t now, std::set<std::string> open = {"50-1000"}) {
    list = {Waiting(50), Waiting(60)};  // every check brings a fresh list
    reads.Read(list, open, At(now), [](const Session& s) { return ReadsChoices(s, false); },
               [this](const std::string& id, std::shared_ptr<ScreenRead> r, const Session& copy,
                      const agents::activity::Asked& asked) { started.push_back({id, std::move(r), copy, asked}); });
  }
  const agents::activity::Ask& PageAsk(size_t i) const { return *list[i].detail->page.ask; }
};

TEST(ScreensTest, ReadingsArePacedPerOpenSession) {
  ReadsFixture fx;
  fx.Check(100);
  ASSERT_EQ(fx.started.size(), 1u);  // only the open session
  EXPECT_EQ(fx.started[0].id, "50-1000");
  EXPECT_FALSE(fx.started[0].copy.detail);
  EXPECT_EQ(fx.started[0].asked.kind, "permission");
  EXPECT_EQ(fx.started[0].asked.what, "npm test");
  fx.Check(101);
  EXPECT_EQ(fx.started.size(), 1u);  // one reading at a time

  // Choices found: in the open page at once, and not read again for 10 s.
  EXPECT_TRUE(fx.reads.Returned(fx.list, "50-1000", fx.started[0].record, Menu(), At(102)));
  EXPECT_EQ(fx.PageAsk(0).choices.size(), 2u);
  EXPECT_TRUE(fx.PageAsk(1).choices.empty());
  fx.Check(111);
  EXPECT_EQ(fx.PageAsk(0).choices.size(), 2u);  // put into every fresh list
  EXPECT_EQ(fx.started.size(), 1u);
  fx.Check(112);
  ASSERT_EQ(fx.started.size(), 2u);
  // The same choices again change nothing; none: retried 2 s later.
  EXPECT_FALSE(fx.reads.Returned(fx.list, "50-1000", fx.started[1].record, Menu(), At(112)));
  fx.Check(122);
  ASSERT_EQ(fx.started.size(), 3u);
  EXPECT_TRUE(fx.reads.Returned(fx.list, "50-1000", fx.started[2].record, std::nullopt, At(122)));
  EXPECT_TRUE(fx.PageAsk(0).choices.empty());
  fx.Check(123);
  EXPECT_EQ(fx.started.size(), 3u);
  fx.Check(124);
  EXPECT_EQ(fx.started.size(), 4u);

  // The page closes: the record goes, and a late answer changes nothing.
  fx.Check(125, {});
  EXPECT_EQ(fx.reads.Size(), 0u);
  EXPECT_FALSE(fx.reads.Returned(fx.list, "50-1000", fx.started[3].record, Menu(), At(125)));
  EXPECT_TRUE(fx.PageAsk(0).choices.empty());
}

TEST(ScreensTest, ANewQuestionStartsAfreshAndTheOldAnswerIsIgnored) {
  ReadsFixture fx;
  fx.Check(100);
  ASSERT_EQ(fx.started.size(), 1u);
  // The question changes while the reading runs.
  auto next = [&](int64_t now) {
    fx.list = {Waiting(50), Waiting(60)};
    fx.list[0].detail->page.ask->id = "q2";
    fx.reads.Read(fx.list, {"50-1000"}, At(now), [](const Session& s) { return ReadsChoices(s, false); },
                  [&](const std::string& id, std::shared_ptr<ScreenRead> r, const Session& copy,
                      const agents::activity::Asked& asked) { fx.started.push_back({id, std::move(r), copy, asked}); });
  };
  next(101);
  ASSERT_EQ(fx.started.size(), 2u);
  EXPECT_EQ(fx.started[1].record->ask, "q2");
  EXPECT_FALSE(fx.reads.Returned(fx.list, "50-1000", fx.started[0].record, Menu(), At(102)));
  EXPECT_TRUE(fx.PageAsk(0).choices.empty());
  EXPECT_TRUE(fx.reads.Returned(fx.list, "50-1000", fx.started[1].record, Menu(), At(102)));
  EXPECT_EQ(fx.PageAsk(0).choices.size(), 2u);
}

}  // namespace
}  // namespace quillmere::agents::sessions
