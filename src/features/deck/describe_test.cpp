/*
 * Feeds small JSON texts through DescribeKey and DescribePage and compares the results, mostly as
 * text with sorted members. The tables cover triggers, then actions and controls, then page
 * conditions. One plain key and one page are compared whole, which also catches members that
 * shouldn't be there.
 */
#include "features/deck/describe.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

Json J(const std::string& s) { return base::ParseJson(s).value(); }
// Sorting makes the comparison independent of the order in which the code sets members, so
// expected texts must list theirs in sorted order too.
std::string Sorted(const Json& j) { return base::WriteJson(j, base::kJsonSorted); }

// The rows at 100, 199 and 200 sit on the edges of the rate bands. A null repeat counts as present
// and takes 140, while a null trigger falls through to tap.
TEST(DeckDescribe, Press) {
  struct Case {
    const char* trigger;
    const char* want;  // the press entries, sorted
  } cases[] = {
      {"null", R"({"press":"tap"})"},
      {R"({"t":"hold"})", R"({"hold_ms":1000,"press":"hold"})"},
      {R"({"t":"hold","ms":400})", R"({"hold_ms":400,"press":"hold"})"},
      {R"({"t":"tap","repeat":90})", R"({"press":"repeat","repeat_rate":"fast"})"},
      {R"({"t":"tap","repeat":100})", R"({"press":"repeat","repeat_rate":"medium"})"},
      {R"({"t":"tap","repeat":199})", R"({"press":"repeat","repeat_rate":"medium"})"},
      {R"({"t":"tap","repeat":200})", R"({"press":"repeat","repeat_rate":"slow"})"},
      {R"({"repeat":null})", R"({"press":"repeat","repeat_rate":"medium"})"},
      {R"({"t":"down"})", R"({"press":"while_held"})"},
      {R"({"t":"double"})", R"({"press":"double_tap"})"},
  };
  for (const auto& c : cases) {
    Json d = DescribeKey(J(std::string(R"({"id":"k","trigger":)") + c.trigger + "}"), 1, nullptr);
    Json press = Json::object();
    // Picks out what the trigger produced, so the expected text needn't repeat id, size and the
    // rest. Members are copied when present, so an unwanted hold_ms or repeat_rate fails the row.
    for (const char* m : {"press", "hold_ms", "repeat_rate"}) {
      if (d.contains(m)) press[m] = d[m];
    }
    EXPECT_EQ(Sorted(press), c.want) << c.trigger;
  }
}

TEST(DeckDescribe, Keys) {
  Palette palette;
  // One tool with one command is enough for the three naming cases: a known command, an unknown
  // command of a known tool, and an unknown tool, amp.
  palette.agents.push_back({"codex", "Codex", {{"stop", "Stop", "", ""}}});
  // The macro row has the number 3 as a step: it still counts, as unknown with a delay of 150, so
  // the total is 3. The agent row without a slot has 1 in its action but no number in its
  // sentence. The toggle with a bend falls back to its action, mute.
  struct Case {
    const char* key;
    const char* action;  // sorted, or "-" for none
    // Shortcuts appear in two forms: 1179648 is 0x120000, shift and cmd, so the action says
    // shift+cmd+p while the sentence says Ctrl+Shift+P.
    const char* does;
  } cases[] = {
      {R"({"action":{"t":"cmd","cmd":{"action":21}}})", R"({"action":"volume_down","type":"media"})", "Volume down"},
      {R"({"action":{"t":"cmd","cmd":{"action":9}}})", R"({"action":"app_switcher","type":"computer_action"})", "Switch app"},
      {R"({"action":{"t":"cmd","cmd":{"action":99}}})", R"({"action":"","type":"computer_action"})", " (not on this computer)"},
      {R"({"action":{"t":"cmd","cmd":{"action":7}}})", R"({"action":"lock_screen","type":"computer_action"})", "Lock (not on this computer)"},
      {R"({"action":{"t":"cmd","cmd":{"action":13}}})", R"({"action":"close_window","type":"computer_action"})", "Close window"},
      {R"({"action":{"t":"cmd","cmd":{"key":35,"flags":1179648}}})", R"({"keys":"shift+cmd+p","type":"keys"})", "Keys Ctrl+Shift+P"},
      {R"({"action":{"t":"cmd","cmd":{"text":"a\nb","enter":true}}})", R"({"enter":true,"text":"a\nb","type":"text"})", "Types “a\nb” then Return"},
      {R"({"action":{"t":"agent","tool":"codex","id":"stop"}})", R"({"command":"stop","enter":true,"tool":"codex","type":"agent"})", "Codex: Stop"},
      {R"({"action":{"t":"agent","tool":"codex","id":"nope","enter":false}})", R"({"command":"nope","enter":false,"tool":"codex","type":"agent"})", "Codex: nope"},
      {R"({"action":{"t":"agent","tool":"amp","id":"x"}})", R"({"command":"x","enter":true,"tool":"amp","type":"agent"})", "amp: x"},
      {R"({"action":{"t":"macro","steps":[{"a":{"t":"app","name":"Zed"},"ms":5},3,{"a":{"t":"session","op":"no"}}]}})",
       R"({"steps":[{"action":{"app":"Zed","type":"app"},"delay_ms":5},{"action":{"type":"unknown"},"delay_ms":150},{"action":{"reply":"no","type":"agent_reply"},"delay_ms":150}],"type":"macro"})",
       "Macro: 3 steps (Opens Zed, Something this computer's Quillmere doesn't know yet, Answers the AI session that needs you: No)"},
      {R"({"action":{"t":"os","mac":{"t":"cmd","cmd":{"key":1}},"linux":{"t":"app"}}})",
       R"({"linux":{"app":"","type":"app"},"mac":{"keys":"s","type":"keys"},"type":"per_os"})", "Opens an app"},
      {R"({"action":{"t":"session","op":"always"}})", R"({"reply":"always","type":"agent_reply"})", "Answers the AI session that needs you: Always"},
      {R"({"action":{"t":"session","op":"show"}})", R"({"reply":"show","type":"agent_reply"})", "Shows the AI session that needs you"},
      {R"({"action":{"t":"session","op":"huh"}})", R"({"reply":"huh","type":"agent_reply"})", "Acts on the AI session that needs you"},
      {R"({"action":{"t":"cmd","cmd":{}}})", R"({"type":"unknown"})", "Something this computer's Quillmere doesn't know yet"},
      {R"({"control":{"t":"xy","x":{"t":"cc","cc":1,"ch":0}}})", "-", "XY pad: across MIDI CC 1 on channel 1, up and down something"},
      {R"({"control":{"t":"knob","b":{"t":"steps","less":{"t":"cmd","cmd":{"action":21}},"more":{"t":"cmd","cmd":{"action":20}}}}})", "-",
       "knob: Volume down / Volume up"},
      {R"({"control":{"t":"blank"}})", "-", "Nothing yet: an empty slot for a key of your own"},
      {R"({"control":{"t":"toggle","midi":{"t":"bend"}},"action":{"t":"cmd","cmd":{"action":22}}})", R"({"action":"mute","type":"media"})", "Mute"},
      {R"({"control":{"t":"toggle","midi":{"t":"cc","cc":118}}})", R"({"channel":1,"message":"cc","number":118,"type":"midi"})",
       "MIDI CC 118 on channel 1 (a toggle: on and off)"},
      {R"({"control":{"t":"pad","note":{"t":"note","note":36,"ch":9}}})", R"({"channel":10,"message":"note","number":36,"type":"midi"})",
       "MIDI note 36 on channel 10"},
      {R"({"control":{"t":"agent"}})", R"({"slot":1,"type":"agent_status"})", "Shows an AI coding session's state; a tap brings it to the front"},
      {R"({"control":{"t":"agent","slot":2}})", R"({"slot":2,"type":"agent_status"})", "Shows AI coding session 2's state; a tap brings it to the front"},
      {R"({"control":{"t":"agent","project":"api"}})", R"({"project":"api","type":"agent_status"})",
       "Shows the AI coding session in api; a tap brings it to the front"},
  };
  for (const auto& c : cases) {
    Json d = DescribeKey(J(c.key), 2, &palette);
    // The dash stands for a key with no action member, as the xy, knob and blank rows expect; an
    // unknown action is still a member.
    EXPECT_EQ(d.contains("action") ? Sorted(d["action"]) : "-", c.action) << c.key;
    EXPECT_EQ(d["does"], c.does) << c.key;
  }
  // The kind "key" leaves out control, and an absent icon or color leaves no member, while an
  // absent label stays as empty text.
  Json plain = DescribeKey(J(R"({"id":"k","control":{"t":"key"},"action":{"t":"cmd","cmd":{"action":37}}})"), 3, nullptr);
  EXPECT_EQ(Sorted(plain),
            R"({"action":{"action":"undo","type":"computer_action"},"does":"Undo","id":"k","label":"","name":"Undo","position":3,"press":"tap","size":"1x1"})");
  // A blank key still carries its own icon, color and size.
  Json full = DescribeKey(J(R"({"id":"k","label":"L","icon":"STAR","color":"red","size":"2x1","control":{"t":"blank"}})"), 1, nullptr);
  EXPECT_EQ(full["control"], "blank");
  EXPECT_EQ(full["icon"], "STAR");
  EXPECT_EQ(full["size"], "2x1");
}

TEST(DeckDescribe, Pages) {
  Page p = PageFrom(J(R"({"id":"a","name":"A","keys":[{"id":"k1"},{"id":"k2"}],"columns":4})"));
  // Without with_keys the member is the count, 2, and an unset width or condition is written as
  // null, not left out.
  EXPECT_EQ(Sorted(DescribePage(p, 1, nullptr, false)),
            R"({"columns":4,"columns_wide":null,"id":"a","keys":2,"name":"A","position":1,"shows_when":null})");
  Json with = DescribePage(p, 1, nullptr, true);
  ASSERT_EQ(with["keys"].size(), 2u);
  EXPECT_EQ(with["keys"][1]["position"], 2);
  struct Case {
    const char* profile;
    const char* want;
  } cases[] = {
      {R"({"tool":"codex","apps":[{"name":"Zed"}]})", R"({"tool":"codex"})"},
      {R"({"apps":[{"name":"Zed"},{"name":5}]})", R"({"apps":["Zed",""]})"},
      {R"({"apps":[]})", "null"},
      {R"({"tool":5})", "null"},
      {R"([1])", "null"},
  };
  for (const auto& c : cases) {
    // The same page is reused with another profile, so rows differ in nothing else. A tool hides
    // apps, a name that isn't text becomes empty, and an empty list, a numeric tool or an array
    // gives null.
    p.profile = J(c.profile);
    EXPECT_EQ(Sorted(DescribePage(p, 1, nullptr, false)["shows_when"]), c.want) << c.profile;
  }
}

}  // namespace
}  // namespace quillmere::deck
