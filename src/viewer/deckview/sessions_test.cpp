/*
 * Feeds small JSON lists through ParseSessions and checks slots, the choice of session, names and
 * state lines on the result. Because the lists take the real parsing path, its defaults, such as
 * idle for a missing state, are part of what is expected. Order within a list matters in several
 * cases, since it settles ties and numbering.
 */
#include "viewer/deckview/sessions.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::deckview {
namespace {

// Falls back to an empty list after a failed parse, so the helper never dereferences an error.
std::vector<Session> List(const std::string& entries) {
  auto l = ParseSessions(R"({"v":1,"sessions":[)" + entries + "]}");
  EXPECT_TRUE(l.has_value());
  return l ? *l : std::vector<Session>{};
}

TEST(DeckSessions, ReadAndSlots) {
  // The entry with an empty id is dropped, the unknown state becomes idle, and the missing tool
  // name is filled from the tool id.
  auto l = List(R"({"id":""},{"id":"a","tool":"codex","state":"sleeping"},{"id":"b","tool":"x","toolName":"X"})");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].state, "idle");
  EXPECT_EQ(l[0].tool_name, "codex");
  EXPECT_FALSE(ParseSessions("{").has_value());

  SlotMap slots = Slots({}, List(R"({"id":"A"},{"id":"B"},{"id":"C"})"));
  EXPECT_EQ(slots, (SlotMap{{"A", 1}, {"B", 2}, {"C", 3}}));
  // B has gone, so its number 2 is free for D, while C keeps 3 rather than moving up.
  slots = Slots(slots, List(R"({"id":"A"},{"id":"C"},{"id":"D"})"));
  EXPECT_EQ(slots, (SlotMap{{"A", 1}, {"C", 3}, {"D", 2}}));
  // Slots are remembered only from one list to the next; an empty list forgets them all.
  slots = Slots(slots, {});
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(Slots(slots, List(R"({"id":"A"})")), (SlotMap{{"A", 1}}));
}

TEST(DeckSessions, WhichSessionAKeyShows) {
  auto l = List(R"({"id":"a","dir":"api","state":"working"},{"id":"b","dir":"api","state":"waiting"},{"id":"c","dir":"web","state":"done"},{"id":"d","dir":"web","state":"done"})");
  SlotMap slots = Slots({}, l);
  deckkit::Control c;
  c.t = "agent";
  // The four sessions hold slots 1 to 4, so 5 finds nothing.
  c.slot = 5;
  EXPECT_EQ(SessionFor(l, slots, c), nullptr);
  c.slot = 3;
  EXPECT_EQ(SessionFor(l, slots, c)->id, "c");
  // The slot is still 3 but no longer counts. "API" matches "api", and waiting beats the working
  // session listed before it.
  c.project = "API";
  EXPECT_EQ(SessionFor(l, slots, c)->id, "b");
  // Sessions c and d are both done, so the first one wins.
  c.project = "web";
  EXPECT_EQ(SessionFor(l, slots, c)->id, "c");
  c.project = "none";
  EXPECT_EQ(SessionFor(l, slots, c), nullptr);
}

TEST(DeckSessions, Names) {
  auto two = List(R"({"id":"a","dir":"web","tool":"claude-code"},{"id":"b","dir":"web","tool":"codex","toolName":"Codex"},{"id":"c","dir":"solo","tool":"codex"})");
  EXPECT_EQ(SessionName(two, two[0]), "web · Claude");
  EXPECT_EQ(SessionName(two, two[1]), "web · Codex");
  EXPECT_EQ(SessionName(two, two[2]), "solo");
  // Three sessions of one tool share a folder, so adding the tool could not tell them apart and
  // numbers are used. The fourth has no folder and goes by its tool name.
  auto three = List(R"({"id":"a","dir":"web","tool":"claude-code"},{"id":"b","dir":"web","tool":"claude-code"},{"id":"c","dir":"web","tool":"claude-code"},{"id":"d","tool":"amp","toolName":"Amp"})");
  EXPECT_EQ(SessionName(three, three[0]), "web");
  EXPECT_EQ(SessionName(three, three[1]), "web 2");
  EXPECT_EQ(SessionName(three, three[2]), "web 3");
  EXPECT_EQ(SessionName(three, three[3]), "Amp");
  Session s;
  for (auto [name, want] : {std::pair{"Copilot CLI", "Copilot"}, {"Qwen Code", "Qwen"}, {"", "tool-id"}}) {
    s.tool = "tool-id";
    s.tool_name = name;
    EXPECT_EQ(ShortTool(s), want);
  }
}

TEST(DeckSessions, Lines) {
  // Large enough that going back 150 minutes, or 9,000,000 ms, still leaves a positive since.
  const int64_t now = 10'000'000'000;
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"id":"x","state":"error","ended":5})", "Stopped mid-task"},
      {R"({"id":"x","state":"error"})", "Turn failed"},
      {R"({"id":"x","state":"waiting","waitingFor":"question"})", "Has a question"},
      {R"({"id":"x","state":"waiting","waitingFor":"permission"})", "Needs permission"},
      {R"({"id":"x","state":"waiting"})", "Needs you"},
      {R"({"id":"x","state":"working","via":"activity","command":"npm test"})", "Seems busy"},
      {R"({"id":"x","state":"working","command":"npm test"})", "Running npm test"},
      {R"({"id":"x","state":"working"})", "Working"},
      {R"({"id":"x","state":"done","since":)" + std::to_string(now - 59 * 60000) + "}", "Done · 59 min"},
      {R"({"id":"x","state":"done","since":)" + std::to_string(now - 60 * 60000) + "}", "Done · 1 h"},
      {R"({"id":"x","state":"done","via":"activity","since":)" + std::to_string(now - 150 * 60000) + "}", "Seems done · 2 h"},
      {R"({"id":"x","state":"done","since":)" + std::to_string(now - 30000) + "}", "Done"},
      {R"({"id":"x","state":"done","since":)" + std::to_string(now + 600000) + "}", "Done"},
      {R"({"id":"x","state":"done"})", "Done"},
      {R"({"id":"x"})", "Idle"},
  };
  // The times cover the edges: 59 minutes stay minutes, 60 become 1 h, and half a minute or a time
  // in the future shows no duration.
  for (const auto& c : cases) EXPECT_EQ(SessionLine(now, List(c.json)[0]), c.want) << c.json;

  EXPECT_EQ(ReplyLine(std::nullopt), "");
  EXPECT_EQ(ReplyLine(std::vector<Session>{}), "None waiting");
  // The second session has waited longer, since 3 against 9, so list order does not decide.
  EXPECT_EQ(ReplyLine(List(R"({"id":"a","dir":"new","state":"waiting","since":9},{"id":"b","dir":"old","state":"waiting","since":3})")), "→ old");
  EXPECT_EQ(KeyFor("codex", "yes"), "y");
  EXPECT_EQ(KeyFor("claude-code", "always"), "2");
  EXPECT_EQ(KeyFor("gemini", "no"), "esc");
  // Showing a session sends no answer key, hence the empty string.
  EXPECT_EQ(KeyFor("gemini", "show"), "");
  EXPECT_EQ(ReplyName("show"), "Show it");
}

}  // namespace
}  // namespace quillmere::viewer::deckview
