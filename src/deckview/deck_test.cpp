/*
 * Drives a Deck through its public calls and checks the current page and the JSON that View builds
 * from it. Pages come from small JSON layouts or from the default kit, so each expected value can
 * be traced to its input. Times are plain numbers passed in by the test, with no clock involved,
 * which lets expiry be checked to the exact unit.
 */
#include "deckview/deck.h"

#include <gtest/gtest.h>

namespace quillmere::deckview {
namespace {

// Wraps a bare page array in the object ParseLayout expects. A failed parse is recorded and yields
// no pages, because a fatal gtest assertion can't be used in a function that returns a value.
std::vector<Page> Layout(const std::string& pages) {
  auto l = ParseLayout(R"({"pages":)" + pages + "}");
  EXPECT_TRUE(l.has_value());
  return l ? l->pages : std::vector<Page>{};
}
// The current page's id, or an empty string when the deck has no page.
std::string Id(Deck& d) { return d.Current().second ? d.Current().second->id : ""; }

TEST(ViewerDeck, Paging) {
  Deck empty("PC", "linux", {});
  base::Json v = empty.View(0);
  EXPECT_EQ(base::WriteJson(v), R"({"pages":[],"page":-1,"pinned":false,"keys":[],"mac":false})");
  // Turning with no pages must be harmless; there is no page count to wrap around.
  empty.TurnBy(1);
  EXPECT_FALSE(empty.Turn("x"));

  Deck d("PC", "mac",
         Layout(R"([{"id":"a","keys":[{"id":"k","action":{"t":"cmd","cmd":{"key":1}}}]},{"id":"midi","keys":[{"id":"f","control":{"t":"fader","b":{"t":"cc"}},"action":{"t":"cmd","cmd":{"key":53}}}]},{"id":"b"},{"id":"c"}])"));
  ASSERT_EQ(d.Pages().size(), 3u);  // the all-MIDI page is left out, the empty ones stay
  EXPECT_EQ(Id(d), "a");
  // Stepping back from the first page wraps to the last.
  d.TurnBy(-1);
  EXPECT_EQ(Id(d), "c");
  // From c back to b, index 1; four steps on make 5, which wraps over three pages to index 2, c
  // again.
  d.TurnBy(-1);
  d.TurnBy(4);
  EXPECT_EQ(Id(d), "c");
  EXPECT_TRUE(d.Turn("a"));
  EXPECT_FALSE(d.Turn("midi"));
}

TEST(ViewerDeck, FollowsTheFrontApp) {
  Deck d("PC", "mac", LoadKit().Defaults().pages);
  ASSERT_TRUE(d.Turn("media"));
  d.SetFront(FrontApp{"Safari", "", ""});
  // The front app's own page is appended at the end and becomes current; once an app without one
  // comes to the front, the deck returns to the page chosen before.
  EXPECT_EQ(Id(d), "p.browser");
  EXPECT_EQ(d.Pages().back()->id, "p.browser");
  d.SetFront(FrontApp{"Notes", "", ""});
  EXPECT_EQ(Id(d), "media");
  d.Pin(true);
  d.SetFront(FrontApp{"Slack", "", ""});
  EXPECT_EQ(Id(d), "media");
  // Unpinning applies the front app set while pinned at once, with no further SetFront.
  d.Pin(false);
  EXPECT_EQ(Id(d), "p.slack");
  base::Json v = d.View(0);
  EXPECT_EQ(v["front"], "Slack");
  EXPECT_EQ(v["pages"].back()["auto"], true);
}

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
  // Both expiries are exclusive: the key's run and the note show at 4999 and are gone at 5000.
  d.running()["h"] = 5000;
  base::Json v = d.View(4999);
  ASSERT_EQ(v["keys"].size(), 5u);  // the XY pad is not shown
  EXPECT_EQ(v["columns"], 4);
  EXPECT_EQ(base::WriteJson(v["keys"][0]),
            R"({"id":"h","kind":"key","title":"Ctrl+Shift+P","line":"Hold","glyph":"COMMAND","color":"#FF8A3D","w":1,"h":1,"press":{"t":"hold","ms":800},"running":5000})");
  // A knob is shown as steps and pressed by tap, whatever hold its trigger asks for.
  EXPECT_EQ(v["keys"][1]["kind"], "steps");
  EXPECT_EQ(base::WriteJson(v["keys"][1]["press"]), R"({"t":"tap"})");
  EXPECT_EQ(v["keys"][2]["on"], false);
  EXPECT_FALSE(v["keys"][2]["press"].contains("repeat"));
  EXPECT_EQ(base::WriteJson(v["keys"][3]["agent"]), R"({"state":"","name":"Agent 1","line":"No session"})");
  EXPECT_EQ(v["keys"][3]["line"], "No session");
  // Index 4 is key c, since the XY pad before it took no place in the list.
  EXPECT_EQ(v["keys"][4]["dim"], true);
  EXPECT_EQ(v["keys"][4]["note"], "Only on a Mac");
  EXPECT_EQ(v["note"]["text"], "hello");
  v = d.View(5000);
  EXPECT_FALSE(v.contains("note"));
  EXPECT_FALSE(v["keys"][0].contains("running"));
  // View also erases finished runs from the deck, beyond leaving them out of its JSON.
  EXPECT_TRUE(d.running().empty());

  d.SetSessions(ParseSessions(R"({"sessions":[{"id":"s1","dir":"api","tool":"codex","state":"waiting","waitingFor":"question"}]})").value());
  v = d.View(0);
  EXPECT_EQ(v["keys"][3]["title"], "api");
  EXPECT_EQ(v["keys"][3]["agent"]["line"], "Has a question");
  EXPECT_EQ(v["keys"][3]["agent"]["answers"].size(), 4u);
  // An absent app list is stored as a present but empty one.
  d.SetApps(std::nullopt);
  ASSERT_TRUE(d.apps().has_value());
  EXPECT_TRUE(d.apps()->empty());
}

}  // namespace
}  // namespace quillmere::deckview
