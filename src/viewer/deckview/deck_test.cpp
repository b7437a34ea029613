/*
 * Drives Deck the way a session would, with layouts written as JSON and times passed in as plain
 * numbers, so expiry can be checked to the millisecond without waiting. The first group covers
 * paging, following the front app and the drawn JSON. The second presses keys on a shared fixture,
 * then feeds replies back through Result and reads the note from View.
 */
#include "viewer/deckview/deck.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::deckview {
namespace {

// EXPECT rather than ASSERT, since the function returns a value; a layout that doesn't parse fails
// the test and gives an empty deck.
std::vector<deckkit::Page> Layout(const std::string& pages) {
  auto l = deckkit::ParseLayout(R"({"pages":)" + pages + "}");
  EXPECT_TRUE(l.has_value());
  return l ? l->pages : std::vector<deckkit::Page>{};
}
// Goes through Current(), so it reports the page after any fallback to the first one.
std::string Id(Deck& d) { return d.Current().second ? d.Current().second->id : ""; }

TEST(ViewerDeck, Paging) {
  Deck empty("PC", "linux", {});
  base::Json v = empty.View(0);
  // The exact text shows which members are always written; front, columns and note are left out
  // when there is nothing to say.
  EXPECT_EQ(base::WriteJson(v), R"({"pages":[],"page":-1,"pinned":false,"keys":[],"mac":false})");
  // Must return early: with no pages the remainder would divide by zero.
  empty.TurnBy(1);
  EXPECT_FALSE(empty.Turn("x"));

  Deck d("PC", "mac",
         Layout(R"([{"id":"a","keys":[{"id":"k","action":{"t":"cmd","cmd":{"key":1}}}]},{"id":"midi","keys":[{"id":"f","control":{"t":"fader","b":{"t":"cc"}},"action":{"t":"cmd","cmd":{"key":53}}}]},{"id":"b"},{"id":"c"}])"));
  ASSERT_EQ(d.Pages().size(), 3u);  // the all-MIDI page is left out, the empty ones stay
  EXPECT_EQ(Id(d), "a");
  // Back from index 0 wraps to index 2.
  d.TurnBy(-1);
  EXPECT_EQ(Id(d), "c");
  d.TurnBy(-1);
  // One back from "c" is index 1; four on is 5, and 5 % 3 is 2, so "c" again.
  d.TurnBy(4);
  EXPECT_EQ(Id(d), "c");
  EXPECT_TRUE(d.Turn("a"));
  // The page exists in the layout but can't be seen, so turning to it is refused.
  EXPECT_FALSE(d.Turn("midi"));
}

TEST(ViewerDeck, FollowsTheFrontApp) {
  Deck d("PC", "mac", deckkit::LoadKit().Defaults().pages);
  // A page of the user's own, which the deck must come back to later.
  ASSERT_TRUE(d.Turn("media"));
  d.SetFront(FrontApp{"Safari", "", ""});
  EXPECT_EQ(Id(d), "p.browser");
  // Pages brought up by an app come after the user's own.
  EXPECT_EQ(d.Pages().back()->id, "p.browser");
  // No page belongs to this app, so the browser page is put away and "media" returns.
  d.SetFront(FrontApp{"Notes", "", ""});
  EXPECT_EQ(Id(d), "media");
  d.Pin(true);
  // While pinned the new front app is stored but the page stays; unpinning then acts on it.
  d.SetFront(FrontApp{"Slack", "", ""});
  EXPECT_EQ(Id(d), "media");
  d.Pin(false);
  EXPECT_EQ(Id(d), "p.slack");
  base::Json v = d.View(0);
  EXPECT_EQ(v["front"], "Slack");
  EXPECT_EQ(v["pages"].back()["auto"], true);
}

// The XY pad isn't drawn, so the drawn keys are numbered h 0, n 1, t 2, g 3 and c 4.
TEST(ViewerDeck, KeyViews) {
  Deck d("PC", "linux",
         Layout(R"([{"id":"a","columns":4,"keys":[
           {"id":"h","trigger":{"t":"hold","ms":800},"action":{"t":"cmd","cmd":{"key":35,"flags":1179648}}},
           {"id":"n","color":"orange","control":{"t":"knob","b":{"t":"scroll"}},"trigger":{"t":"hold","ms":800},"action":{"t":"cmd","cmd":{"key":53}}},
           {"id":"t","control":{"t":"toggle"},"trigger":{"t":"tap","repeat":100},"action":{"t":"cmd","cmd":{"action":22}}},
           {"id":"g","control":{"t":"agent","slot":1},"action":{"t":"cmd","cmd":{"key":53}}},
           {"id":"x","control":{"t":"xy","x":{"t":"scroll"},"y":{"t":"scroll"}},"action":{"t":"cmd","cmd":{"key":53}}},
           {"id":"c","action":{"t":"cmd","cmd":{"action":16}}}]}])"));
  d.Say("hello", true, 1000);
  // Set by hand to end at the same moment as the note, which was said at 1000 and lasts 4000 ms.
  // Drawing at 4999 and at 5000 then tests both limits.
  d.running()["h"] = 5000;
  base::Json v = d.View(4999);
  ASSERT_EQ(v["keys"].size(), 5u);  // the XY pad is not shown
  EXPECT_EQ(v["columns"], 4);
  EXPECT_EQ(base::WriteJson(v["keys"][0]),
            R"({"id":"h","kind":"key","title":"Ctrl+Shift+P","line":"Hold","glyph":"COMMAND","color":"#FF8A3D","w":1,"h":1,"press":{"t":"hold","ms":800},"running":5000})");
  EXPECT_EQ(v["keys"][1]["kind"], "steps");
  // A knob is drawn with a plain tap although its trigger says hold; the toggle below loses its
  // repeat in the same way.
  EXPECT_EQ(base::WriteJson(v["keys"][1]["press"]), R"({"t":"tap"})");
  EXPECT_EQ(v["keys"][2]["on"], false);
  EXPECT_FALSE(v["keys"][2]["press"].contains("repeat"));
  // Before any session list arrives the key shows its own title and "No session".
  EXPECT_EQ(base::WriteJson(v["keys"][3]["agent"]), R"({"state":"","name":"Agent 1","line":"No session"})");
  EXPECT_EQ(v["keys"][3]["line"], "No session");
  // The deck is set up as Linux, so a key that works only on a Mac is still drawn, but dimmed and
  // with the reason.
  EXPECT_EQ(v["keys"][4]["dim"], true);
  EXPECT_EQ(v["keys"][4]["note"], "Only on a Mac");
  EXPECT_EQ(v["note"]["text"], "hello");
  v = d.View(5000);
  EXPECT_FALSE(v.contains("note"));
  EXPECT_FALSE(v["keys"][0].contains("running"));
  // Drawing at the end time removed the entry, not just the member in the JSON.
  EXPECT_TRUE(d.running().empty());

  d.SetSessions(ParseSessions(R"({"sessions":[{"id":"s1","dir":"api","tool":"codex","state":"waiting","waitingFor":"question"}]})").value());
  v = d.View(0);
  // The session's name replaces the key's own title.
  EXPECT_EQ(v["keys"][3]["title"], "api");
  EXPECT_EQ(v["keys"][3]["agent"]["line"], "Has a question");
  EXPECT_EQ(v["keys"][3]["agent"]["answers"].size(), 4u);
  d.SetApps(std::nullopt);
  // No list becomes an empty list, not an unset one.
  ASSERT_TRUE(d.apps().has_value());
  EXPECT_TRUE(d.apps()->empty());
}

}  // namespace
}  // namespace quillmere::viewer::deckview

namespace quillmere::viewer::deckview {
namespace {

class ViewerDeckPress : public ::testing::Test {
 protected:
  // One page with a key for each path through PressKey. The key "bad" can't work on this Linux
  // deck, and "t" has a separate off action, so its two states send different payloads.
  ViewerDeckPress()
      : deck_("Studio PC", "linux",
              Layout(R"([{"id":"a","keys":[
                {"id":"m","label":"Run","action":{"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":37}},"ms":500}]}},
                {"id":"q","trigger":{"t":"tap","repeat":100},"action":{"t":"cmd","cmd":{"action":14}}},
                {"id":"t","control":{"t":"toggle","off":{"t":"cmd","cmd":{"action":38}}},"action":{"t":"cmd","cmd":{"action":37}}},
                {"id":"bad","control":{"t":"toggle"},"action":{"t":"cmd","cmd":{"action":16}}},
                {"id":"g","control":{"t":"agent","slot":1},"action":{"t":"cmd","cmd":{"key":53}}},
                {"id":"b","control":{"t":"blank"},"action":{"t":"cmd","cmd":{"key":53}}},
                {"id":"s","control":{"t":"knob","b":{"t":"scroll"}},"action":{"t":"cmd","cmd":{"key":53}}},
                {"id":"x","control":{"t":"xy","x":{"t":"scroll"},"y":{"t":"scroll"}},"action":{"t":"cmd","cmd":{"key":53}}}]}])")) {}
  Deck deck_;
};

TEST_F(ViewerDeckPress, MacrosTogglesAndRepeats) {
  auto first = deck_.Press("m", "fire", "", 1000);
  EXPECT_EQ(first.outs.size(), 1u);
  EXPECT_EQ(deck_.running()["m"], 1000 + 500 + 90);
  // 1100 is before the end at 1590, so the same event now stops the macro and sends nothing.
  auto stop = deck_.Press("m", "fire", "", 1100);
  EXPECT_TRUE(stop.stop);
  EXPECT_TRUE(stop.outs.empty());
  EXPECT_EQ(stop.note, "Stopped Run");
  EXPECT_FALSE(deck_.running().contains("m"));
  // Stopping removed the entry, so this fire starts the macro afresh, though 1200 is still before
  // the old end.
  EXPECT_EQ(deck_.Press("m", "fire", "", 1200).outs.size(), 1u);

  auto quit = deck_.Press("q", "fire", "", 0);  // repeats: never asked
  EXPECT_TRUE(quit.ask.empty());
  EXPECT_EQ(quit.outs.size(), 1u);

  EXPECT_EQ(deck_.Press("t", "fire", "", 0).outs[0].payload, (base::Bytes{37}));
  EXPECT_TRUE(deck_.on()["t"]);
  // The toggle is on after the first tap, so the second sends the off action, 38 instead of 37.
  EXPECT_EQ(deck_.Press("t", "fire", "", 0).outs[0].payload, (base::Bytes{38}));
  EXPECT_FALSE(deck_.on()["t"]);
  auto refused = deck_.Press("bad", "fire", "", 0);
  EXPECT_TRUE(refused.blocked);
  // A refused press must not flip the toggle, or it would show a state that was never sent.
  EXPECT_FALSE(deck_.on()["bad"]);
  // The refusal is noted on the first press only; repeats stay quiet.
  EXPECT_TRUE(deck_.Press("bad", "again", "", 0).note.empty());

  EXPECT_EQ(deck_.Press("b", "fire", "", 0).note, "An empty place: add a key on your phone, then Import from my phone");
  // "less" is step -1 and scrolls by 40; "more" is step 1 and scrolls by -40.
  EXPECT_EQ(deck_.Press("s", "less", "", 0).outs, (std::vector<Out>{{{}, protocol::kScroll, ScrollPayload(0, 40)}}));
  EXPECT_EQ(deck_.Press("s", "more", "", 0).outs, (std::vector<Out>{{{}, protocol::kScroll, ScrollPayload(0, -40)}}));
  // The id exists but the key isn't visible, so it gets the same empty result as an unknown id.
  EXPECT_TRUE(deck_.Press("x", "fire", "", 0).outs.empty());
  EXPECT_TRUE(deck_.Press("nope", "fire", "", 0).outs.empty());
}

TEST_F(ViewerDeckPress, AgentKeysAndAnswers) {
  // The missing session is noticed before the event is looked at, so both give the same warning.
  for (const char* how : {"fire", "answer"}) {
    auto o = deck_.Press("g", how, "1", 0);
    EXPECT_EQ(o.note, "No AI session here");
    EXPECT_TRUE(o.warn);
  }
  deck_.SetSessions(ParseSessions(R"({"sessions":[{"id":"s1","dir":"api","tool":"claude-code","state":"waiting"}]})").value());
  auto focus = deck_.Press("g", "fire", "", 0);
  EXPECT_EQ(focus.note, "Showing api");
  // Pressing filed the request as "s1/focus", and this reply's id and op match it.
  EXPECT_TRUE(deck_.Result(R"({"id":"s1","op":"focus","ok":true})", 10));
  EXPECT_EQ(deck_.View(10)["note"]["text"], "api is in front");
  // The first reply used up the request, so the same reply again answers nothing.
  EXPECT_FALSE(deck_.Result(R"({"id":"s1","op":"focus","ok":true})", 11));
  // Not one of the tool's answers, so nothing is sent and nothing is awaited.
  EXPECT_TRUE(deck_.Press("g", "answer", "zz", 0).outs.empty());
  auto two = deck_.Press("g", "answer", "2", 20);
  EXPECT_EQ(two.note, "Sending 2 to api…");
  EXPECT_TRUE(deck_.Result(R"({"id":"s1","op":"answer","ok":true})", 30));
  EXPECT_EQ(deck_.View(30)["note"]["text"], "Sent 2 to api");
  deck_.Press("g", "answer", "1", 40);
  // The "how" member is looked at before the operation, so this text replaces "Sent 1 to api".
  EXPECT_TRUE(deck_.Result(R"({"id":"s1","op":"answer","ok":true,"how":"logged"})", 50));
  EXPECT_EQ(deck_.View(50)["note"]["text"], "Studio PC only logged it (a test computer)");
  deck_.Press("g", "answer", "1", 60);
  // Without a message from the computer the fixed text is shown, as a warning.
  EXPECT_TRUE(deck_.Result(R"({"id":"s1","op":"answer","ok":false})", 70));
  EXPECT_EQ(deck_.View(70)["note"]["text"], "That didn't work");
  EXPECT_EQ(deck_.View(70)["note"]["warn"], true);
  EXPECT_FALSE(deck_.Result("not json", 80));
}

}  // namespace
}  // namespace quillmere::viewer::deckview
