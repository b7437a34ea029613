/*
 * Runs key requests written as JSON through BuildKey, against a small fixed palette and a list of
 * two apps, and compares the outcome as text. Try gives back either the built key with sorted
 * members or the refusal sentence, so success and failure rows share one table and one comparison.
 * NewKeys covers fresh keys, Macros the steps, ChangedKeys edits to a base, and Ids calls the
 * helper functions directly.
 */
#include "features/deck/build.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

// value() throws when the text doesn't parse, so a typo in a literal ends the test instead of
// passing on an empty value.
Json J(const std::string& s) { return base::ParseJson(s).value(); }
// Sorting frees the expected strings from the order in which BuildKey adds members. They must
// therefore be written with members in alphabetical order, nested objects included.
std::string Sorted(const Json& j) { return base::WriteJson(j, base::kJsonSorted); }

// gtest makes a new fixture for each test, so a test that changes palette_ or apps_ doesn't affect
// another.
class DeckBuild : public ::testing::Test {
 protected:
  DeckBuild() {
    palette_.icons = {"STAR", "BOLT"};
    // The rows send star and “ teal”, so the STAR and Teal they expect show that the palette's
    // spelling is what gets written.
    palette_.colors = {"amber", "Teal"};
    // Two ids begin with a slash and one doesn't. That makes clear a near miss for /clear, while
    // /clear itself matches exactly.
    palette_.agents.push_back({"claude-code", "Claude Code", {{"/clear", "Clear", "", ""}, {"/compact", "Compact", "", ""}, {"stop", "Stop", "", ""}}});
    // Answers at once, with no desktop involved. Both ids end in .desktop, so a row can name an
    // app by the part in front, as code does.
    apps_ = [] {
      return base::Result<std::vector<App>>(std::vector<App>{{"code.desktop", "Visual Studio Code", true, true},
                                                             {"org.gnome.Terminal.desktop", "Terminal", false, true}});
    };
  }
  base::Result<Json> Build(const std::string& input, const Json* base = nullptr) {
    return BuildKey(J(input), base, palette_, apps_, "linux");
  }
  // The built key without its fresh id, or the refusal.
  std::string Try(const std::string& input, const Json* base = nullptr) {
    // Refusals and keys both come back as a string, so a request that is wrongly accepted shows up
    // as a mismatch that prints the key.
    auto k = Build(input, base);
    if (!k) return k.error().message();
    Json j = *k;
    // A new key's id is random, so its length is checked (m and 10 digits make 11) and it is
    // removed before the comparison. With a base the id is the base's own and stays in the
    // expected text.
    if (!base) {
      EXPECT_EQ(j["id"].get<std::string>().size(), 11u);
      j.erase("id");
    }
    return Sorted(j);
  }
  Palette palette_;
  AppsFn apps_;
};

// Several rows show a rule from both sides. lock_screen gets a 1000 ms hold unless press says tap;
// a note pad refuses press hold while a cc toggle takes it; channel 2 is written as ch 1 and
// channel 17 is refused. The exact refusal texts are part of what is tested, so rewording one in
// the builder means changing its row here.
TEST_F(DeckBuild, NewKeys) {
  struct Case {
    // The input is a whole key request, and want is what Try returns for it: key or refusal. In
    // the row with 40 digits between two spaces the refusal says 42, since the length is taken
    // before trimming.
    std::string input, want;
  } cases[] = {
      {R"({"action":{"type":"keys","keys":"cmd+shift+p"}})",
       R"({"action":{"cmd":{"flags":1179648,"key":35},"t":"cmd"},"label":"","size":"1x1"})"},
      {R"({"label":"x"})", "a key needs an action: what it does when pressed"},
      {R"({"action":{"type":"computer_action","action":"lock_screen"}})",
       R"({"action":{"cmd":{"action":7},"t":"cmd"},"label":"","size":"1x1","trigger":{"ms":1000,"t":"hold"}})"},
      {R"({"action":{"type":"computer_action","action":"lock_screen"},"press":"tap"})",
       R"({"action":{"cmd":{"action":7},"t":"cmd"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"media","action":"lock_screen"}})",
       "“lock_screen” isn't a media key (play_pause, next_track, previous_track, volume_up, volume_down, mute, "
       "brightness_up, brightness_down): use computer_action for it"},
      {R"({"action":{"type":"media","action":" Play_Pause "}})", R"({"action":{"cmd":{"action":25},"t":"cmd"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"computer_action","action":"warp"}})",
       "“warp” isn't one of the computer's actions: list_deck_options lists them (mission_control, new_tab, play_pause…)"},
      {R"({"label":"12345678901234567890123456789012345678901","action":{"type":"text","text":"a"}})", "the label is 41 characters: at most 40 fit"},
      {R"({"label":" 1234567890123456789012345678901234567890 ","action":{"type":"text","text":"a"}})", "the label is 42 characters: at most 40 fit"},
      {R"({"label":" Go ","icon":"star","color":" teal","size":"2x1","action":{"type":"text","text":"a\n","enter":true}})",
       R"({"action":{"cmd":{"enter":true,"text":"a\n"},"t":"cmd"},"color":"Teal","icon":"STAR","label":"Go","size":"2x1"})"},
      {R"({"icon":"moon","action":{"type":"text","text":"a"}})", "“moon” isn't one of the phone's icons: STAR, BOLT"},
      {R"({"size":"7x1","action":{"type":"text","text":"a"}})", "size “7x1” isn't one: write cells across x down, from 1x1 to 6x6 (2x1 is wide)"},
      {R"({"action":{"type":"text"}})", "a text action needs text: what to type"},
      {R"({"action":{}})", "the action needs a type: keys, text, app, computer_action, media, agent, macro, midi, agent_reply or agent_status"},
      {R"({"action":{"type":"Keys"}})", "“Keys” isn't an action type: use keys, text, app, computer_action, media, agent, macro, midi, agent_reply or agent_status"},
      {R"({"action":{"type":"midi","message":"note","number":36}})",
       R"({"action":{"cmd":{"flags":0,"key":53},"t":"cmd"},"control":{"note":{"ch":0,"note":36,"t":"note"},"t":"pad"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"midi","message":"note","number":36},"press":"hold"})",
       "a MIDI drum pad plays the moment it's hit: press styles are for keys, toggles and pads that run an action"},
      {R"({"action":{"type":"midi","message":"cc","number":7,"channel":2},"press":"hold"})",
       R"({"action":{"cmd":{"flags":0,"key":53},"t":"cmd"},"control":{"midi":{"cc":7,"ch":1,"t":"cc"},"t":"toggle"},"label":"","size":"1x1","trigger":{"ms":1000,"t":"hold"}})"},
      {R"({"action":{"type":"midi","message":"cc","number":7,"channel":17}})", "MIDI channel 17 isn't one: 1 to 16"},
      {R"({"action":{"type":"midi","message":"cc","number":128}})", "MIDI number 128 isn't one: 0 to 127"},
      {R"({"action":{"type":"midi","message":"cc"}})", "a MIDI key needs its number: the note (60 is middle C) or the CC, 0 to 127"},
      {R"({"action":{"type":"agent_status","slot":25}})", "slot 25 isn't one: 1 to 24"},
      {R"({"action":{"type":"agent_status"}})",
       R"({"action":{"cmd":{"flags":0,"key":53},"t":"cmd"},"control":{"slot":1,"t":"agent"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"agent_status","project":"   "}})", "project is the folder's name, 1 to 64 characters"},
      {R"({"action":{"type":"agent_status","project":"a","slot":2}})", "an agent_status key shows a session by slot or by project, not both"},
      {R"({"action":{"type":"agent","tool":"claude-code","command":"clear"}})",
       "Claude Code has no command “clear”: did you mean /clear? (list_deck_options with section agent_commands lists them all)"},
      {R"({"action":{"type":"agent","tool":"claude-code","command":"zzz"}})",
       "Claude Code has no command “zzz”: list_deck_options with section agent_commands lists them"},
      {R"({"action":{"type":"agent","tool":"codex","command":"stop"}})", "the phone has no catalog for the AI tool “codex”: it knows claude-code"},
      {R"({"action":{"type":"agent","tool":"claude-code","command":"/clear"}})",
       R"({"action":{"enter":true,"id":"/clear","t":"agent","tool":"claude-code"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"agent_reply","reply":" YES "}})", R"({"action":{"op":"yes","t":"session"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"agent_reply","reply":"maybe"}})", "an agent_reply action needs reply: yes, always, no or show"},
      {R"({"action":{"type":"text","text":"a"},"press":"repeat","hold_ms":300})", "hold_ms goes with press “hold”"},
      {R"({"action":{"type":"text","text":"a"},"press":"repeat","repeat_rate":"Fast"})", "repeat_rate “Fast” isn't one: slow, medium or fast"},
      {R"({"action":{"type":"text","text":"a"},"press":"repeat"})",
       R"({"action":{"cmd":{"enter":false,"text":"a"},"t":"cmd"},"label":"","size":"1x1","trigger":{"repeat":140,"t":"tap"}})"},
      {R"({"action":{"type":"text","text":"a"},"press":"hold","hold_ms":100})", "hold_ms 100 isn't one: 150 to 5000"},
      {R"({"action":{"type":"text","text":"a"},"press":"spin"})", "press “spin” isn't one: tap, double_tap, hold, while_held or repeat"},
      {R"({"action":{"type":"text","text":"a"},"repeat_rate":"fast"})", "repeat_rate goes with press “repeat”"},
      {R"({"action":{"type":"app","app":"code"}})", R"({"action":{"linux":"code.desktop","name":"Visual Studio Code","t":"app"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"app","app":"visual studio code"}})", R"({"action":{"linux":"code.desktop","name":"Visual Studio Code","t":"app"},"label":"","size":"1x1"})"},
      {R"({"action":{"type":"app","app":"studio"}})", "no app called “studio” on this computer: close ones are Visual Studio Code (list_apps finds the rest)"},
      {R"({"action":{"type":"app","app":"Gimp"}})", "no app called “Gimp” on this computer (list_apps lists them)"},
      {R"({"action":{"type":"app","app":" "}})", "an app action needs the app: its name or id (list_apps)"},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports each row that differs, labelled with its
  // input.
  for (const auto& c : cases) EXPECT_EQ(Try(c.input), c.want) << c.input;
}

TEST_F(DeckBuild, Macros) {
  std::string steps;
  // Builds 17 steps, one past the limit. The comma goes in front of each step but the first, which
  // keeps the array valid JSON, and each step is valid by itself, so the count is the sole reason
  // to refuse.
  for (int i = 0; i < 17; ++i) steps += std::string(i ? "," : "") + R"({"action":{"type":"keys","keys":"a"}})";
  EXPECT_EQ(Try(R"({"action":{"type":"macro","steps":[)" + steps + "]}}"), "a macro has 1 to 16 steps (this one has 17)");
  struct Case {
    // The second step of a two-step macro. The first one, added in the loop below, is valid, so
    // the refusals name step 2 and also show that steps are counted from 1.
    std::string step, want;
  } cases[] = {
      {R"({"action":{"type":"keys","keys":"a"},"delay_ms":5001})", "step 2 of the macro waits 5001 ms: 0 to 5000"},
      {R"({"action":{"type":"keys","keys":"a"},"delay_ms":-1})", "step 2 of the macro waits -1 ms: 0 to 5000"},
      {R"({"action":{"type":"macro"}})", "step 2 of the macro: a macro's step can't be a macro"},
      {R"({"action":{"type":"midi"}})", "step 2 of the macro: a macro's step can't be MIDI"},
      {R"({"action":{"type":"agent_status"}})", "step 2 of the macro: a macro's step can't be an agent status key"},
      {R"({})", "step 2 of the macro has no action"},
      {R"({"action":{"type":"keys","keys":"b"}})",
       R"({"action":{"steps":[{"a":{"cmd":{"flags":0,"key":0},"t":"cmd"},"ms":0},{"a":{"cmd":{"flags":0,"key":11},"t":"cmd"},"ms":150}],"t":"macro"},"label":"","size":"1x1"})"},
  };
  for (const auto& c : cases) {
    // The last row shows both kinds of wait: the first step's delay_ms of 0 is kept as 0, and the
    // second step, which gives none, gets 150.
    EXPECT_EQ(Try(R"({"action":{"type":"macro","steps":[{"action":{"type":"keys","keys":"a"},"delay_ms":0},)" + c.step + "]}}"), c.want)
        << c.step;
  }
}

// These requests pass a base, so members the input leaves out must come through as they were, and
// defaults such as an empty label must not appear.
TEST_F(DeckBuild, ChangedKeys) {
  // Carries an action beside its fader control. The control is what makes a new action a refusal,
  // while the label and size change further down goes through and leaves both members intact.
  const Json fader = J(R"({"id":"f","label":"Vol","control":{"t":"fader","b":{"t":"cc"}},"action":{"t":"cmd","cmd":{"key":53}}})");
  EXPECT_EQ(Try(R"({"action":{"type":"keys","keys":"a"}})", &fader),
            "this is a fader, not a key: only its label, icon, colour and size can change here");
  // The refusal says XY pad where the JSON says xy, so the text uses the word from ControlWord and
  // not the stored type.
  const Json xy = J(R"({"id":"x","control":{"t":"xy"}})");
  EXPECT_EQ(Try(R"({"action":{"type":"keys","keys":"a"}})", &xy),
            "this is a XY pad, not a key: only its label, icon, colour and size can change here");
  EXPECT_EQ(Try(R"({"label":"Level","size":"1x3"})", &fader),
            R"({"action":{"cmd":{"key":53},"t":"cmd"},"control":{"b":{"t":"cc"},"t":"fader"},"id":"f","label":"Level","size":"1x3"})");
  const Json status = J(R"({"id":"s","control":{"t":"agent","slot":2},"action":{"t":"cmd","cmd":{"key":53}},"odd":1})");
  // The new action removes the agent control before the press is judged, so double_tap is
  // accepted. The odd member, unknown to the builder, survives.
  EXPECT_EQ(Try(R"({"action":{"type":"keys","keys":"a"},"press":"double_tap"})", &status),
            R"({"action":{"cmd":{"flags":0,"key":0},"t":"cmd"},"id":"s","odd":1,"trigger":{"t":"double"}})");
  // Without a new action the base's agent control is still in place, so the same kind of request
  // is refused.
  EXPECT_EQ(Try(R"({"press":"hold"})", &status),
            "an agent status key fires its own way: a tap brings its session to the front, a hold opens its quick answers");
  const Json holds = J(R"({"id":"h","trigger":{"t":"hold","ms":1000},"action":{"t":"cmd","cmd":{"key":1}}})");
  // No press is given, so the old hold trigger outlives the change of action.
  EXPECT_EQ(Try(R"({"action":{"type":"keys","keys":"b"}})", &holds),
            R"({"action":{"cmd":{"flags":0,"key":11},"t":"cmd"},"id":"h","trigger":{"ms":1000,"t":"hold"}})");
  // Asking for tap removes the trigger member instead of writing one.
  EXPECT_EQ(Try(R"({"press":"tap"})", &holds), R"({"action":{"cmd":{"key":1},"t":"cmd"},"id":"h"})");
  EXPECT_EQ(holds["trigger"]["ms"], 1000);  // the base is never touched
}

TEST_F(DeckBuild, Ids) {
  // Two ids agree by chance once in 2^40 pairs, so the inequality below holds for practical
  // purposes.
  const std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0], 'm');
  EXPECT_NE(a, b);
  EXPECT_EQ(Sorted(AppAction({"x.desktop", "X", false, false}, "")), R"({"linux":"x.desktop","name":"X","t":"app"})");
  // nullptr becomes an empty AppsFn, which must be refused before it is called. The name code
  // would match the fixture's list, so the refusal comes from the lister alone.
  EXPECT_EQ(FindApp("code", palette_, nullptr).error().message(),
            "this computer's apps can't be listed right now (its desktop isn't answering)");
}

}  // namespace
}  // namespace quillmere::deck
