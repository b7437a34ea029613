/*
 * Checks the note builders by comparing whole JSON texts, so a member that is missing, extra or
 * out of order fails a test. Most tests start from the fixed session of Waiting(), change a few
 * fields, build a note and read it back through Opened(). The size tests push a note to or past
 * the 4096-byte limit and check which members are left.
 */
#include "agents/away/notes.h"

#include <gtest/gtest.h>

#include "agents/tools.h"

namespace quillmere::agents::away {
namespace {

using agents::sessions::Session;
using base::Json;

base::Time AtMs(int64_t ms) { return base::Time(std::chrono::milliseconds(ms)); }

// The expected texts rest on these values: pid 4242 and start 1700000000.6 give the session ID
// 4242-1700000000, without the fraction, and the folder appears as project, the last part of the
// path.
Session Waiting() {
  Session s;
  s.found.pid = 4242;
  s.found.start = 1700000000.6;
  s.found.tool = agents::ClaudeCode;
  s.found.dir = "/home/me/project";
  s.state = "waiting";
  s.waiting_for = "permission";
  s.since = AtMs(1700000100000);
  s.via = "hook";
  return s;
}

// The note without its fill, read back.
Json Opened(const std::string& note) {
  // The JSON ends in a closing brace, so the trailing spaces are all fill and spaces inside
  // strings are not touched.
  const size_t end = note.find_last_not_of(' ');
  return Json::parse(note.substr(0, end + 1));
}

TEST(AwayNotes, SettledAwayAndNoticeNotesCarryTheirMembersSorted) {
  auto settled = SettledNote("4242-1700000000", "a0123");
  ASSERT_TRUE(settled);
  // The JSON is far shorter than one block, so the fill brings it to exactly 512 bytes.
  EXPECT_EQ(settled->size(), 512u);
  EXPECT_TRUE(settled->starts_with(R"({"id":"a0123","kind":"agentSettled","session":"4242-1700000000","v":1} )"));

  auto away = AwayNote("lid", 1700000000123, "Desk");
  ASSERT_TRUE(away);
  EXPECT_EQ(Opened(*away)["away"].dump(),
            R"({"at":1700000000123,"from":"Desk","id":")" + AwayID("lid", 1700000000123) + R"(","why":"lid"})");
  // Two reasons at the same millisecond must still give two ids.
  EXPECT_NE(AwayID("lid", 1), AwayID("sleep", 1));

  // The last two fields are empty and must be absent from the expected text.
  notices::Notice n{"n0123456789ab", "Build", "done", 1700000000999, "Desk", "", ""};
  EXPECT_TRUE(NoticeNote(n)->starts_with(
      R"({"kind":"notice","notice":{"at":1700000000999,"body":"done","from":"Desk","id":"n0123456789ab","title":"Build"},"v":1})"));

  // The zero more and the empty what must be left out, and folder does not appear although it is
  // true.
  agents::guard::Notice d{.at = 5, .decision = "deny", .dir = "p", .folder = true, .id = "g1", .more = 0, .project = "k",
                  .risk = "high", .tool = "codex", .tool_name = "Codex", .what = ""};
  EXPECT_EQ(Opened(*GuardedNote("Desk", d))["guarded"].dump(),
            R"({"at":5,"decision":"deny","dir":"p","from":"Desk","id":"g1","project":"k","risk":"high","tool":"codex","toolName":"Codex"})");
}

TEST(AwayNotes, AnAlertNamesTheSessionsStateEpisode) {
  Session s = Waiting();
  auto note = AlertNote(1700000200000, "Desk", s);
  ASSERT_TRUE(note);
  EXPECT_EQ(Opened(*note).dump(),
            R"({"alert":{"dir":"project","from":"Desk","id":")" + AlertID(s) +
                R"(","left":1700000200000,"session":"4242-1700000000","since":1700000100000,"state":"waiting","tool":"claude-code","toolName":"Claude Code","waitingFor":"permission"},"kind":"agentAlert","v":1})");
  EXPECT_EQ(AlertID(s).size(), 17u);
  EXPECT_EQ(AlertID(s), AlertID(Waiting()));
  // Only the start of the state changes here, which is enough to make it another episode.
  s.since = AtMs(1700000300000);
  EXPECT_NE(AlertID(s), AlertID(Waiting()));
}

TEST(AwayNotes, ABigAlertShedsWhatMattersLeastFirst) {
  // A title that just fits beside the alert's other members.
  Session bare = Waiting();
  bare.state = "done";
  // The longest title that fits. The index of the last non-space plus one is the length of the
  // bare JSON, and the title's own punctuation takes 11 bytes: a bare length of 300 would leave
  // 4096 - 300 - 11 = 3785. The state is done, as in the cases that use this value, since its name
  // counts towards the length.
  const size_t room = 4096 - AlertNote(1, "Desk", bare)->find_last_not_of(' ') - 1 - std::string(R"(,"title":"")").size();
  struct Case {
    const char* name;
    bool guard;
    std::string command, title, recap;
    bool has_command, has_guard, has_title, has_recap;
  };
  // With a title of exactly room bytes the alert fits once the recap is gone; one byte more and
  // the title has to go too. The 4000-byte command is too long beside the other members, but the
  // guard without it fits.
  const std::vector<Case> cases = {
      {"a long command goes, the question stays", true, std::string(4000, 'c'), "title", "", false, true, true, false},
      {"the recap goes before the title", false, "", std::string(room, 't'), std::string(160, 'r'), false, false, true,
       false},
      {"then the title", false, "", std::string(room + 1, 't'), "", false, false, false, false},
      {"all fits", false, "", "title", "r", false, false, true, true},
  };
  for (const auto& c : cases) {
    Session s = Waiting();
    s.title = c.title;
    if (c.guard) {
      s.guard = Json{{"command", c.command}, {"fallback", "deny"}, {"id", "q1"}, {"risk", "high"}};
    } else {
      s.state = "done";
      // Even an empty text yields a recap, with zero counts, so the case that loses its title has
      // lost a recap before it.
      s.recap = Json{{"text", c.recap}};
    }
    auto note = AlertNote(1, "Desk", s);
    ASSERT_TRUE(note) << c.name;
    const Json alert = Opened(*note)["alert"];
    EXPECT_EQ(alert.contains("guard"), c.has_guard) << c.name;
    // The guard is looked for first because the cases without one have no object to search for a
    // command.
    EXPECT_EQ(alert.contains("guard") && alert["guard"].contains("command"), c.has_command) << c.name;
    EXPECT_EQ(alert.contains("title"), c.has_title) << c.name;
    EXPECT_EQ(alert.contains("recap"), c.has_recap) << c.name;
  }
  Session plain = Waiting();
  // waitingFor is not among the members that may be shed, so the note must fail rather than go out
  // cut.
  plain.waiting_for = std::string(5000, 'w');
  EXPECT_FALSE(AlertNote(1, "Desk", plain));
}

TEST(AwayNotes, TheShortRecapCountsAndCutsAtCodePoints) {
  EXPECT_FALSE(ShortRecap(std::nullopt));
  // Two listed files and four more make 6, and the three tests give 2 passed and 1 failed. The
  // expected text is in the order ShortRecap adds the members, because sorting happens only when a
  // note is framed.
  const Json recap = {{"added", 3},
                      {"files", Json::array({Json{{"path", "a"}}, Json{{"path", "b"}}})},
                      {"moreFiles", 4},
                      {"tests", Json::array({Json{{"ok", true}}, Json{{"ok", false}}, Json{{"ok", true}}})},
                      {"text", std::string(200, 'x')}};
  EXPECT_EQ(ShortRecap(recap)->dump(),
            R"({"added":3,"files":6,"passed":2,"failed":1,"text":")" + std::string(160, 'x') + R"("})");
  // A text of exactly 160 characters stays whole, and an empty one leaves no text member.
  for (const std::string& text : {std::string(160, 'y'), std::string()}) {
    auto r = ShortRecap(Json{{"text", text}});
    EXPECT_EQ(r->contains("text"), !text.empty());
    if (!text.empty()) {
      EXPECT_EQ((*r)["text"], text);
    }
  }
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so 160 of the 170 remain as 320 bytes. A cut at
  // 160 bytes would keep only 80.
  for (int i = 0; i < 170; ++i) accents += "\u00e9";
  EXPECT_EQ((*ShortRecap(Json{{"text", accents}}))["text"].get<std::string>().size(), 320u);
}

TEST(AwayNotes, ANudgeKeepsItsAlertsKindBesideTheNotesOwn) {
  Session s = Waiting();
  s.state = "working";
  s.title = std::string(5000, 't');
  // The zero count and usual must be missing from the result while minutes stays. The kind loop
  // sits inside the nudge, apart from the outer agentNudge.
  s.alert = agents::sessions::Alert{.count = 0, .id = "l1", .kind = "loop", .minutes = 12, .since = 77, .usual = 0,
                                    .what = "npm test"};
  auto note = NudgeNote(9, "Desk", s);
  ASSERT_TRUE(note);  // without the title, which did not fit
  EXPECT_EQ(Opened(*note).dump(),
            R"({"kind":"agentNudge","nudge":{"dir":"project","from":"Desk","id":"l1","kind":"loop","left":9,"minutes":12,"session":"4242-1700000000","since":77,"tool":"claude-code","toolName":"Claude Code","what":"npm test"},"v":1})");
}

}  // namespace
}  // namespace quillmere::agents::away
