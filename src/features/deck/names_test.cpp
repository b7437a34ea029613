/*
 * Pins the exact wording of key names, note names and shortened text, and the contents of the
 * action table. Key names run as a table from JSON text to the expected name, with a palette that
 * knows one tool with one command. The second test calls the smaller functions directly at the
 * edges of their ranges.
 */
#include "features/deck/names.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

TEST(DeckNames, Keys) {
  Palette palette;
  // The one known pair is codex with stop, so the gemini case has to fall back to the raw id.
  palette.agents.push_back({"codex", "Codex", {{"stop", "Stop now", "", ""}}});
  // Besides plain names, the cases cover which source wins (label, control, action) and the fixed
  // words for missing or unknown parts: action 99 has no row and is “Action”, and an empty object
  // is “Key”.
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {R"({"label":"Build","action":{"t":"cmd","cmd":{"key":1}}})", "Build"},
      {R"({"label":"  ","action":{"t":"macro"}})", "  "},
      {R"({"label":"","action":{"t":"cmd","cmd":{"key":35,"flags":1179648}}})", "Ctrl+Shift+P"},
      {R"({"action":{"t":"cmd","cmd":{"text":"hello\nworld"}}})", "hello ⏎ world"},
      {R"({"action":{"t":"cmd","cmd":{"text":"abcdefghijklmnopqrstuvwxyz1234"}}})", "abcdefghijklmnopqrstuvw…"},
      {R"({"action":{"t":"cmd","cmd":{"action":22}}})", "Mute"},
      {R"({"action":{"t":"cmd","cmd":{"action":99}}})", "Action"},
      {R"({"action":{"t":"cmd","cmd":{}}})", "Key"},
      {R"({"action":{"t":"warp"}})", "Key"},
      {R"({})", "Key"},
      {R"({"action":{"t":"os","mac":{"t":"macro"},"linux":{"t":"app","name":"Terminal"}}})", "Terminal"},
      {R"({"action":{"t":"app","name":""}})", ""},
      {R"({"action":{"t":"app"}})", "App"},
      {R"({"control":{"t":"fader","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":21}},"more":{"t":"cmd","cmd":{"action":20}}}}})", "Volume"},
      {R"({"control":{"t":"knob","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":24}},"more":{"t":"cmd","cmd":{"action":23}}}}})", "Brightness"},
      {R"({"control":{"t":"knob","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":20}},"more":{"t":"cmd","cmd":{"action":21}}}}})", "Volume up / Volume down"},
      {R"({"control":{"t":"knob","b":{"t":"cc","cc":7,"ch":0}}})", "CC 7 · ch 1"},
      {R"({"control":{"t":"pad","note":{"t":"note","note":60,"ch":9}}})", "C3"},
      {R"({"control":{"t":"toggle","midi":{"t":"note","note":60,"ch":9}}})", "C3 · ch 10"},
      {R"({"control":{"t":"toggle","midi":{"t":"bend","ch":0}}})", "Pitch bend · ch 1"},
      {R"({"control":{"t":"pad"},"action":{"t":"session","op":"no"}})", "No"},
      {R"({"control":{"t":"agent","project":"api","slot":2}})", "api"},
      {R"({"control":{"t":"agent","slot":3.0}})", "Agent 3"},
      {R"({"control":{"t":"agent"}})", "Agent 1"},
      {R"({"control":{"t":"xy"}})", "XY pad"},
      {R"({"control":{"t":"blank"}})", "Add a key"},
      {R"({"control":{"t":"key"},"action":{"t":"cmd","cmd":{"action":37}}})", "Undo"},
      {R"({"action":{"t":"session","op":"always"}})", "Always"},
      {R"({"action":{"t":"session","op":"show"}})", "Show it"},
      {R"({"action":{"t":"session","op":"maybe"}})", "Show it"},
      {R"({"action":{"t":"session"}})", "Show it"},
      {R"({"action":{"t":"agent","tool":"codex","id":"stop"}})", "Stop now"},
      {R"({"action":{"t":"agent","tool":"gemini","id":"stop"}})", "stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyName(base::ParseJson(c.key).value(), &palette), c.name) << c.key;
  }
  // A null palette is allowed: the same codex action is now named by its id instead of “Stop now”.
  EXPECT_EQ(KeyName(base::ParseJson(R"({"action":{"t":"agent","tool":"codex","id":"stop"}})").value(), nullptr), "stop");
}

TEST(DeckNames, NotesActionsText) {
  EXPECT_EQ(NoteName(60), "C3");
  EXPECT_EQ(NoteName(61), "C#3");
  EXPECT_EQ(NoteName(0), "C-2");
  EXPECT_EQ(NoteName(127), "G8");
  // Notes outside 0 to 127 take the name of the nearest end.
  EXPECT_EQ(NoteName(200), "G8");
  EXPECT_EQ(NoteName(-5), "C-2");
  EXPECT_EQ(ShortText("ééé", 3), "ééé");
  // Each é is two bytes, so these two cases show that the limit counts characters, and that the
  // ellipsis uses one of the three places.
  EXPECT_EQ(ShortText("éééé", 3), "éé…");
  // The loops below rely on the numbering, so an added or dropped row should fail here first.
  ASSERT_EQ(ComputerActions().size(), 38u);
  EXPECT_EQ(ActionByName("mute")->number, 22);
  EXPECT_EQ(ActionById(0), nullptr);
  for (int64_t n : {7, 8, 12, 16, 17}) EXPECT_FALSE(WorksHere(n)) << n;
  // These are the two ends of each accepted range, save for 13 to 15 and 9 to 11, whose middle is
  // accepted as well.
  for (int64_t n : {1, 6, 9, 11, 13, 15, 18, 38}) EXPECT_TRUE(WorksHere(n)) << n;
  EXPECT_TRUE(IsMedia(20));
  // 28 is the first number past the media range, which starts at 20.
  EXPECT_FALSE(IsMedia(28));
}

}  // namespace
}  // namespace quillmere::deck
