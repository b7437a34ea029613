/*
 * Checks the wording and the fit verdicts of Terms for a Mac and for Linux side by side. Keys are
 * written as layout JSON and go through the real parser, so the tests also depend on its defaults
 * and on the contents of the loaded kit. The expected strings are exact, including spaces,
 * separators and ellipses, so a changed kit label fails here as well as a changed rule.
 */
#include "viewer/deckview/terms.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::deckview {
namespace {

// Wraps one key in a one-page layout and returns a copy of the parsed key. The count check prints
// the JSON, so a failure shows which key was not kept.
deckkit::Key K(const std::string& json) {
  auto l = deckkit::ParseLayout(R"({"pages":[{"id":"p","keys":[)" + json + "]}]}");
  EXPECT_TRUE(l.has_value());
  EXPECT_EQ(l->pages[0].keys.size(), 1u) << json;
  return l->pages[0].keys.at(0);
}

TEST(DeckTerms, Words) {
  // "windows" stands for a system word that is not "linux" and so gets Mac terms.
  const Terms mac = TermsFor("windows"), lin = TermsFor("linux");
  EXPECT_TRUE(TermsFor("").mac);
  // 0x120000 is Shift and Command together; Linux shows that Command as Ctrl.
  EXPECT_EQ(mac.Combo(35, 0x120000), "⇧⌘P");
  EXPECT_EQ(lin.Combo(35, 0x120000), "Ctrl+Shift+P");
  // 0x140000 is Control and Command together, which must give one Ctrl, not two.
  EXPECT_EQ(lin.Combo(35, 0x140000), "Ctrl+P");
  EXPECT_EQ(mac.Combo(96, deckkit::kFunction), "fn F5");
  EXPECT_EQ(lin.Combo(96, deckkit::kFunction), "Fn+F5");
  EXPECT_EQ(mac.KeyName(36), "⏎");
  EXPECT_EQ(lin.KeyName(36), "Enter");
  // A key code absent from the kit falls back to its number.
  EXPECT_EQ(mac.KeyName(52), "key 52");
  EXPECT_EQ(mac.ActionLabel(1), "Mission Control");
  EXPECT_EQ(lin.ActionLabel(1), "Activities");
  // Action 16 has no GNOME entry, so its Mac label is used; the Fits test shows that it doesn't
  // work on Linux.
  EXPECT_EQ(lin.ActionLabel(16), "Control Center");
  EXPECT_EQ(mac.ActionLabel(99), "Action 99");

  // The text has 30 characters, over both limits: the title keeps 23 and the ellipsis, the detail
  // keeps 27 and the ellipsis, and the Return mark follows the cut in each.
  const deckkit::Key text = K(R"({"id":"t","action":{"t":"cmd","cmd":{"text":"abcdefghijklmnopqrstuvwxyz1234","enter":true}}})");
  EXPECT_EQ(mac.Title(text), "abcdefghijklmnopqrstuvw… ⏎");
  EXPECT_EQ(mac.Detail(text.action), "“abcdefghijklmnopqrstuvwxyz1…” ⏎");
  EXPECT_EQ(lin.Detail(text.action), "“abcdefghijklmnopqrstuvwxyz1…” Enter");
  EXPECT_EQ(mac.Detail(K(R"({"id":"a","action":{"t":"agent","tool":"claude-code","id":"/clear"}})").action), "Claude · /clear ⏎");
  // Return is held back for this command, unlike "/clear" above.
  EXPECT_EQ(mac.Detail(K(R"({"id":"a","action":{"t":"agent","tool":"claude-code","id":"/btw"}})").action), "Claude · /btw");
  EXPECT_EQ(mac.Detail(K(R"({"id":"a","action":{"t":"agent","tool":"claude-code","id":"prefix:@"}})").action), "Claude · @");
  // This command is made of keystrokes rather than text, so its detail is the key's name.
  EXPECT_EQ(mac.Detail(K(R"({"id":"a","action":{"t":"agent","tool":"claude-code","id":"stop"}})").action), "Claude · esc");

  // A label of blanks counts as none, but a label with some text is shown untrimmed, as the next
  // check expects.
  EXPECT_EQ(mac.Title(K(R"({"id":"s","label":"   ","action":{"t":"cmd","cmd":{"action":37}}})")), "Undo");
  EXPECT_EQ(mac.Title(K(R"({"id":"s","label":"  Go","action":{"t":"cmd","cmd":{"action":37}}})")), "  Go");
  EXPECT_EQ(mac.Subtitle(K(R"({"id":"s","action":{"t":"app","name":"Zed"}})")), "");
  EXPECT_EQ(mac.Subtitle(K(R"({"id":"s","action":{"t":"cmd","cmd":{"key":1}}})")), "");  // detail equals title
  EXPECT_EQ(Pressed("⇧⌘P", K(R"({"id":"h","trigger":{"t":"hold"},"action":{"t":"cmd","cmd":{"key":1}}})")), "Hold · ⇧⌘P");
  EXPECT_EQ(Pressed("", K(R"({"id":"h","trigger":{"t":"double"},"action":{"t":"cmd","cmd":{"key":1}}})")), "Twice");
  // A fader ignores its trigger, so "hold" adds no word.
  EXPECT_EQ(Pressed("x", K(R"({"id":"h","trigger":{"t":"hold"},"control":{"t":"fader","b":{"t":"cc"}},"action":{"t":"cmd","cmd":{"key":1}}})")), "x");
  const deckkit::Key os = K(R"({"id":"o","action":{"t":"os","mac":{"t":"cmd","cmd":{"action":1}},"linux":{"t":"cmd","cmd":{"key":1}}}})");
  // The Linux side is a plain keystroke, yet the glyph comes from the Mac side's action 1.
  EXPECT_EQ(lin.Glyph(os), "MISSION");
  EXPECT_EQ(mac.Glyph(K(R"({"id":"o","icon":"STAR","action":{"t":"cmd","cmd":{"key":1}}})")), "STAR");
  // The key's own action, key 53, must not show, because a fader is named by its binding.
  const deckkit::Key vol = K(R"({"id":"v","control":{"t":"fader","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":21}},"more":{"t":"cmd","cmd":{"action":20}}}},"action":{"t":"cmd","cmd":{"key":53}}})");
  EXPECT_EQ(mac.Title(vol), "Volume");
  const deckkit::Key keys = K(R"({"id":"v","control":{"t":"fader","b":{"t":"steps","less":{"t":"cmd","cmd":{"key":123}},"more":{"t":"cmd","cmd":{"key":124}}}},"action":{"t":"cmd","cmd":{"key":53}}})");
  EXPECT_EQ(mac.Title(keys), "← / →");
}

TEST(DeckTerms, Fits) {
  const Terms mac = TermsFor("mac"), lin = TermsFor("linux");
  // Joins verdict and reason in one string, so a working macro that skips steps can be told from
  // one that works in full.
  auto fit = [](const Terms& t, const std::string& action, const std::optional<std::vector<AppEntry>>& apps = std::nullopt) {
    Fit f = t.FitAction(apps, K(R"({"id":"k","action":)" + action + "}").action);
    return std::string(f.works ? "yes" : "no") + (f.why.empty() ? "" : ": " + f.why);
  };
  EXPECT_EQ(fit(mac, R"({"t":"cmd","cmd":{"action":16}})"), "yes");
  EXPECT_EQ(fit(lin, R"({"t":"cmd","cmd":{"action":16}})"), "no: Only on a Mac");
  EXPECT_EQ(fit(lin, R"({"t":"cmd","cmd":{"action":7}})"), "no: No lock screen here");
  EXPECT_EQ(fit(lin, R"({"t":"cmd","cmd":{"action":8}})"), "no: No display to turn off");
  // Two of three steps fail, so the macro still works, with a note.
  EXPECT_EQ(fit(lin, R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":16}}},{"a":{"t":"cmd","cmd":{"action":17}}},{"a":{"t":"cmd","cmd":{"key":1}}}]})"),
            "yes: Skips 2 steps here");
  EXPECT_EQ(fit(lin, R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":16}}}]})"), "no: Nothing in it works here");
  EXPECT_EQ(fit(mac, R"({"t":"agent","tool":"codex","id":"warp"})"), "no: Not in this version");
  const std::vector<AppEntry> apps = {{"org.x.desktop", "X", ""}};
  EXPECT_EQ(fit(lin, R"({"t":"app","name":"Gimp"})", apps), "no: Not on this computer");
  EXPECT_EQ(fit(mac, R"({"t":"app","name":"Gimp"})", apps), "no: Not on this Mac");
  // With no app list at all, an app is not reported missing, unlike with a list that lacks it.
  EXPECT_EQ(fit(lin, R"({"t":"app","name":"Gimp"})"), "yes");
}

}  // namespace
}  // namespace quillmere::viewer::deckview
