/*
 * Plans presses for a Linux computer and compares the exact records, offsets and notes. Keys are
 * built from layout JSON and go through the real parser, and the planner then works on the real
 * kit, so the action numbers and command ids used here depend on that kit's contents. Nothing is
 * sent anywhere: the outcomes are plain values. The fixture starts without an app list or a
 * session list, and tests fill one in where they need it.
 */
#include "viewer/deckview/press.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::deckview {
namespace {

using namespace std::chrono_literals;

// Wraps the key in a layout of one page, because the parser takes whole layouts.
deckkit::Key K(const std::string& json) {
  auto l = deckkit::ParseLayout(R"({"pages":[{"id":"p","keys":[)" + json + "]}]}");
  EXPECT_TRUE(l.has_value());
  return l->pages.at(0).keys.at(0);
}
deckkit::Key A(const std::string& action) { return K(R"({"id":"k","action":)" + action + "}"); }
base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
Out KeyOut(base::Duration at, int64_t code, bool down, int64_t flags = 0) {
  return {at, protocol::kKey, KeyPayload(code, down, flags)};
}

// A fresh planner is built for each test, so the sessions set in one do not reach another.
class DeckPress : public ::testing::Test {
 protected:
  Outcome Tap(const std::string& action, bool confirmed = false) {
    deckkit::Key k = A(action);
    return planner_.Tap(k, k.action, confirmed);
  }
  Planner planner_{TermsFor("linux"), "Studio PC", std::nullopt, std::nullopt};
};

TEST_F(DeckPress, TextAndKeys) {
  // Exactly 40 characters is the longest text still sent as kText, here followed by the Return
  // strokes.
  const std::string forty(40, 'a');
  EXPECT_EQ(Tap(R"({"t":"cmd","cmd":{"text":")" + forty + R"(","enter":true}})").outs,
            (std::vector<Out>{{0ms, protocol::kText, B(forty)}, KeyOut(0ms, 36, true), KeyOut(0ms, 36, false)}));
  // Forty accented letters are 80 bytes, which shows that the limit counts characters and not
  // bytes.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  EXPECT_EQ(Tap(R"({"t":"cmd","cmd":{"text":")" + accented + R"("}})").outs[0].typ, protocol::kText);
  // One character more turns it into a paste. The leading 1 is the enter flag, and no Return
  // strokes may follow.
  base::Bytes paste = {1};
  for (char c : forty + "b") paste.push_back(uint8_t(c));
  EXPECT_EQ(Tap(R"({"t":"cmd","cmd":{"text":")" + forty + R"(b","enter":true}})").outs,
            (std::vector<Out>{{0ms, protocol::kPasteText, paste}}));
  // A line break forces a paste even for three characters.
  EXPECT_EQ(Tap(R"({"t":"cmd","cmd":{"text":"a\nb"}})").outs[0].typ, protocol::kPasteText);
  // The flags 1179648 are 0x120000 in hexadecimal, the form used in the expected records.
  auto keys = Tap(R"({"t":"cmd","cmd":{"key":35,"flags":1179648}})");
  EXPECT_EQ(keys.outs, (std::vector<Out>{KeyOut(0ms, 35, true, 0x120000), KeyOut(0ms, 35, false, 0x120000)}));
  EXPECT_EQ(keys.note, "Ctrl+Shift+P");
  EXPECT_EQ(KeyPayload(35, true, 0x120000), (base::Bytes{0, 35, 1, 0, 0x12, 0, 0}));
  EXPECT_EQ(Tap(R"({"t":"cmd","cmd":{"action":37}})").outs, (std::vector<Out>{{0ms, protocol::kAction, {37}}}));
}

TEST_F(DeckPress, AgentCommandsAndMacros) {
  // gemini's "rewind" is two strokes; a three-stroke list is made by a macro-free check of offsets.
  auto rewind = Tap(R"({"t":"agent","tool":"gemini","id":"rewind"})");
  EXPECT_EQ(rewind.outs, (std::vector<Out>{KeyOut(0ms, 53, true), KeyOut(0ms, 53, false), KeyOut(90ms, 53, true), KeyOut(90ms, 53, false)}));
  auto clear = Tap(R"({"t":"agent","tool":"claude-code","id":"/clear"})");
  EXPECT_EQ(clear.outs,
            (std::vector<Out>{{0ms, protocol::kText, B("/clear")}, KeyOut(0ms, 36, true), KeyOut(0ms, 36, false)}));
  // This command's text ends in a space and no Return follows, so the line stays open for more
  // words.
  EXPECT_EQ(Tap(R"({"t":"agent","tool":"claude-code","id":"/btw"})").outs,
            (std::vector<Out>{{0ms, protocol::kText, B("/btw ")}}));

  const std::string step = R"({"a":{"t":"cmd","cmd":{"action":37}},"ms":%d})";
  auto macro = Tap(R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":37}},"ms":0},{"a":{"t":"cmd","cmd":{"action":38}},"ms":150},{"a":{"t":"cmd","cmd":{"action":32}},"ms":0}]})");
  // Delays of 0, 150 and 0 count as 90, 150 and 90, so the steps start at 0, 90 and 240 ms. The
  // running time of 330 ms includes the wait after the last step.
  EXPECT_EQ(macro.outs,
            (std::vector<Out>{
                {0ms, protocol::kAction, {37}}, {90ms, protocol::kAction, {38}}, {240ms, protocol::kAction, {32}}}));
  EXPECT_EQ(macro.running, 330ms);
  EXPECT_EQ(macro.note, "3 steps");
  // Action 16 does not fit Linux. Its 150 ms go with it, so the last step starts at 90 ms instead
  // of 240.
  auto skipping = Tap(R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":37}},"ms":0},{"a":{"t":"cmd","cmd":{"action":16}},"ms":150},{"a":{"t":"cmd","cmd":{"action":32}},"ms":0}]})");
  EXPECT_EQ(skipping.outs, (std::vector<Out>{{0ms, protocol::kAction, {37}}, {90ms, protocol::kAction, {32}}}));
  EXPECT_EQ(skipping.running, 180ms);
  (void)step;

  // The question belongs to an action inside the macro and must surface before any record is
  // planned.
  auto lock = Tap(R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":13}}}]})");
  EXPECT_EQ(lock.ask, "Close the front window on your computer?");
  EXPECT_TRUE(lock.outs.empty());
  EXPECT_EQ(Tap(R"({"t":"macro","steps":[{"a":{"t":"cmd","cmd":{"action":13}}}]})", true).outs.size(), 1u);
  // The same action that a macro skips is refused outright when it is the whole key, with the
  // reason as the note.
  auto blocked = Tap(R"({"t":"cmd","cmd":{"action":16}})");
  EXPECT_TRUE(blocked.blocked && blocked.warn);
  EXPECT_EQ(blocked.note, "Only on a Mac");
}

TEST_F(DeckPress, AppsScrollsAndHolds) {
  // The planner has no app list here and the action names no Linux id, so the list has to come
  // first.
  auto finding = Tap(R"({"t":"app","name":"Gimp"})");
  EXPECT_TRUE(finding.need_apps);
  EXPECT_EQ(finding.note, "Finding Gimp…");
  // With a Linux id in the action no list is needed, and the path stays empty.
  auto firefox = Tap(R"({"t":"app","name":"Firefox","linux":"firefox.desktop"})");
  EXPECT_EQ(firefox.outs,
            (std::vector<Out>{{0ms, protocol::kOpenApp, B(R"({"bundleId":"firefox.desktop","path":""})")}}));
  EXPECT_EQ(firefox.note, "Opening Firefox");

  deckkit::Binding scroll;
  scroll.t = "scroll";
  EXPECT_EQ(planner_.Steps(scroll, 1).outs, (std::vector<Out>{{0ms, protocol::kScroll, ScrollPayload(0, -40)}}));
  EXPECT_EQ(planner_.Steps(scroll, -1).outs, (std::vector<Out>{{0ms, protocol::kScroll, ScrollPayload(0, 40)}}));
  // Twenty steps are cut to 12, and 12 times 40 is 480.
  EXPECT_EQ(planner_.Steps(scroll, 20).outs, (std::vector<Out>{{0ms, protocol::kScroll, ScrollPayload(0, -480)}}));
  // The float 40 has the bits 0x42200000, which fill the second group of four bytes.
  EXPECT_EQ(ScrollPayload(0, 40), (base::Bytes{0, 0, 0, 0, 0x42, 0x20, 0, 0, 0, 0}));
  const deckkit::Key knob = K(R"({"id":"v","control":{"t":"knob","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":21}},"more":{"t":"cmd","cmd":{"action":20}}}},"action":{"t":"cmd","cmd":{"key":53}}})");
  // A turn up uses "more", action 20. Both records share offset 0, as repeats are not spaced out.
  auto up = planner_.Steps(knob.control.b, 2);
  EXPECT_EQ(up.outs, (std::vector<Out>{{0ms, protocol::kAction, {20}}, {0ms, protocol::kAction, {20}}}));

  // Press and release arrive as separate calls, and each yields only its own half of the stroke.
  const deckkit::Key held = K(R"({"id":"h","trigger":{"t":"down"},"action":{"t":"cmd","cmd":{"key":9}}})");
  auto down = planner_.Hold(held, true);
  EXPECT_EQ(down.outs, (std::vector<Out>{KeyOut(0ms, 9, true)}));
  EXPECT_EQ(down.note, "Holding V");
  EXPECT_EQ(planner_.Hold(held, false).outs, (std::vector<Out>{KeyOut(0ms, 9, false)}));
  // An action that is not a key stroke goes through the normal tap, so holding it can ask a
  // question; letting go then plans nothing.
  const deckkit::Key lockkey = K(R"({"id":"h","trigger":{"t":"down"},"action":{"t":"cmd","cmd":{"action":14}}})");
  EXPECT_EQ(planner_.Hold(lockkey, true).ask, "Quit the app in front on your computer?");
  EXPECT_TRUE(planner_.Hold(lockkey, false).outs.empty());
}

TEST_F(DeckPress, SessionReplies) {
  // The list is still unset here, which is reported differently from the empty list set next.
  auto none = Tap(R"({"t":"session","op":"yes"})");
  EXPECT_EQ(none.note, "Studio PC doesn't say what its AI sessions are doing");
  EXPECT_TRUE(none.blocked);
  planner_.sessions = std::vector<Session>{};
  EXPECT_EQ(Tap(R"({"t":"session","op":"yes"})").note, "No AI session needs you");
  // Both sessions wait, but b has the earlier since, 3 against 9, so it gets the reply although it
  // comes second. Its tool is codex, so yes is sent as "y" rather than "1".
  planner_.sessions = ParseSessions(R"({"sessions":[{"id":"a","dir":"web","state":"waiting","since":9,"tool":"claude-code"},)"
                                    R"({"id":"b","dir":"api","state":"waiting","since":3,"tool":"codex"}]})")
                          .value();
  auto yes = Tap(R"({"t":"session","op":"yes"})");
  // The JSON is compared byte for byte, so the order of its members matters too.
  EXPECT_EQ(yes.outs, (std::vector<Out>{{0ms, protocol::kAgentRequest, B(R"({"id":"b","key":"y","op":"answer"})")}}));
  EXPECT_EQ(yes.note, "Sending Yes to api…");
  EXPECT_EQ(yes.asked, "b/answer");
  auto show = Tap(R"({"t":"session","op":"show"})");
  EXPECT_EQ(show.outs, (std::vector<Out>{{0ms, protocol::kAgentRequest, B(R"({"id":"b","op":"focus"})")}}));
  EXPECT_EQ(show.note, "Showing api");
  // Answer is called directly here with a longer label, of which the notes keep just the part
  // before the dot.
  auto answer = planner_.Answer("2", "2 · Yes, don't ask again", "web", (*planner_.sessions)[0]);
  EXPECT_EQ(answer.note, "Sending 2 to web…");
  EXPECT_EQ(answer.asked_text, "2 to web");
}

}  // namespace
}  // namespace quillmere::viewer::deckview
