/*
 * Feeds saved and hand-built screens to ParseChoices and compares the keys, the highlight and the
 * words flags with what is expected, then covers label clean-up, the checks on an Ask and the JSON
 * form of a Choice. Fixture loads a saved screen, while Lines and Repeat build one line by line.
 * Limits are tested from both sides by neighbouring cases, one just inside and one just outside.
 */
#include "agents/activity/choices.h"

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::agents::activity {
namespace {

std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(base::PathFromText(std::string(QM_TESTDATA) + "/" + name));
  // EXPECT does not stop the test, so a missing file is reported by name and its cases go on with
  // an empty screen.
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The newline after the last line makes ParseChoices see one more, empty line, which matters for
// the cases that count lines.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// Three lines whose second entry has an esc hint and the word "tell", so its key is "esc" and its
// words flag is true.
const std::string kMenu = Lines({"Run npm test?", "\u276F 1. Yes", "  2. No, and tell me (esc)"});

// The blank-line cases follow from the 60 lines kept. With 57 blank lines there are 3 + 57 + 1 =
// 61, so only the question line drops out and the menu is found; with 59 there are 63, and the
// whole menu is gone. The gap cases work alike: three lines between entries put the upper one 4
// lines up, just within reach, and four put it 5 up.
TEST(Choices, ScreensInChoicesOut) {
  struct Case {
    std::string name;
    std::string screen;
    std::string tool = "claude-code", kind = "permission", what = "npm test";
    std::vector<std::string> keys;  // empty: nothing found
    int highlighted = 0;
    // Left empty, the flags are not compared; highlighted is compared whenever a menu is expected.
    std::vector<bool> words = {};
  } cases[] = {
      {"claude box menu", Fixture("claude_permission.txt"), "claude-code", "permission", "npm test",
       {"1", "2", "esc"}, 0, {false, false, true}},
      {"codex hints", Fixture("codex_permission.txt"), "codex", "permission", "cargo test", {"y", "a", "esc"}, 0,
       {false, false, true}},
      {"codex hints on a claude menu", Fixture("codex_permission.txt"), "claude-code", "permission", "cargo test",
       {"1", "2", "esc"}},
      {"plan", Fixture("claude_plan.txt"), "claude-code", "plan", "", {"1", "2", "3"}, 0, {false, false, true}},
      {"plan menu for a permission", Fixture("claude_plan.txt"), "claude-code", "permission", "", {}},
      {"permission menu for a plan", Fixture("claude_permission.txt"), "claude-code", "plan", "", {}},
      {"program missing near the menu", Fixture("claude_permission.txt"), "claude-code", "permission",
       "docker build", {}},
      {"only redacted evidence", Fixture("claude_permission.txt"), "claude-code", "permission",
       "curl \u2022\u2022\u2022", {}},
      {"only masked words need nothing", Fixture("claude_permission.txt"), "claude-code", "permission",
       "\u2022\u2022\u2022 x", {"1", "2", "esc"}, 0, {false, false, true}},
      {"unknown tool", kMenu, "gemini", "permission", "", {}},
      {"question kind", kMenu, "claude-code", "question", "", {}},
      {"small menu", kMenu, "claude-code", "permission", "npm", {"1", "esc"}, 0, {false, true}},
      {"highlight below", Lines({"  1. Yes", "> 2. No"}), "claude-code", "permission", "", {"1", "2"}, 1},
      {"two pointers", Lines({"\u276F 1. Yes", "\u276F 2. No"}), "claude-code", "permission", "", {}},
      {"no pointer", Lines({"1. Yes", "2. No"}), "claude-code", "permission", "", {}},
      {"pointer below the menu", kMenu + "\u276F later\n", "claude-code", "permission", "", {}},
      {"numbered 1 2 4", Lines({"\u276F 1. Yes", "2. Maybe", "4. No"}), "claude-code", "permission", "", {}},
      {"last entry 1", Lines({"\u276F 1. Yes"}), "claude-code", "permission", "", {}},
      {"three lines between entries",
       Lines({"\u276F 1. Yes", "   wrapped", "", "   more", "2. No"}), "claude-code", "permission", "",
       {"1", "2"}},
      {"four lines between entries",
       Lines({"\u276F 1. Yes", "   wrapped", "", "   more", "", "2. No"}), "claude-code", "permission", "", {}},
      {"first not yes", Lines({"\u276F 1. Maybe", "2. No"}), "claude-code", "permission", "", {}},
      {"no no", Lines({"\u276F 1. Yes", "2. Later"}), "claude-code", "permission", "", {}},
      {"60 lines below", kMenu + Repeat("", 59), "claude-code", "permission", "", {}},
      {"58 blank lines below", kMenu + Repeat("", 57), "claude-code", "permission", "", {"1", "esc"}, 0,
       {false, true}},
      {"8 lines below", kMenu + Repeat("x", 8), "claude-code", "permission", "", {"1", "esc"}, 0, {false, true}},
      {"9 lines below", kMenu + Repeat("x", 9), "claude-code", "permission", "", {}},
      {"several", kMenu, "claude-code", "permission", "", {}},
      {"number without space", Lines({"\u276F 1.Yes", "2. No"}), "claude-code", "permission", "", {}},
  };
  for (auto& c : cases) {
    // The flag hangs on the case's name, so renaming that case would turn it into a plain menu
    // that is found.
    const bool several = c.name == "several";
    const auto got = ParseChoices(c.screen, c.tool, c.kind, c.what, several);
    if (c.keys.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    // ASSERT ends the test here, because got is dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.name;
    std::vector<std::string> keys;
    std::vector<bool> words;
    for (const auto& ch : got->list) {
      keys.push_back(ch.key);
      words.push_back(ch.words);
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(got->highlighted, c.highlighted) << c.name;
    if (!c.words.empty()) {
      EXPECT_EQ(words, c.words) << c.name;
    }
  }
}

// The second entry of a two-line menu carries the text under test. The "KEEP PLANNING" case needs
// kind "plan", since the word itself makes the menu a plan menu. In the long case the label is cut
// to 200 characters: "No " takes 3 and leaves 197 of the 250 x.
TEST(Choices, Labels) {
  struct Case {
    std::string entry;  // the second entry's text
    std::string label;
    bool words;
    std::string kind = "permission";
  } cases[] = {
      {"No, and tell Claude what to do (esc)", "No, and tell Claude what to do", true},
      {"NO, KEEP PLANNING", "NO, KEEP PLANNING", true, "plan"},
      {"No, telling is hard", "No, telling is hard", false},
      {"No   thanks  \u2714", "No thanks", false},
      {"No thanks \u2713", "No thanks", false},
      {"No (not now please)", "No (not now please)", false},
      {"No (averyveryverylong)", "No (averyveryverylong)", false},
      {"No, use token=abc123", "No, use token=\u2022\u2022\u2022", false},
      {"No " + std::string(250, 'x'), "No " + std::string(197, 'x'), false},
  };
  for (const auto& c : cases) {
    const auto got = ParseChoices(Lines({"\u276F 1. Yes", "  2. " + c.entry}), "claude-code", c.kind, "", false);
    ASSERT_TRUE(got.has_value()) << c.entry;
    EXPECT_EQ(got->list[1].label, c.label);
    EXPECT_EQ(got->list[1].words, c.words) << c.entry;
  }
}

// One field at a time is spoiled and then put back, so each refusal has a single cause.
TEST(Choices, ReadableAndAskedOf) {
  Ask ask;
  ask.kind = "permission";
  ask.id = "t1";
  ask.doing = Wants{"run", "npm test"};
  EXPECT_TRUE(Readable("claude-code", &ask));
  EXPECT_TRUE(Readable("codex", &ask));
  EXPECT_FALSE(Readable("gemini", &ask));
  EXPECT_FALSE(Readable("codex", nullptr));
  Asked a = AskedOf("codex", &ask);
  EXPECT_EQ(a.kind, "permission");
  EXPECT_EQ(a.what, "npm test");
  ask.several = true;
  EXPECT_FALSE(Readable("codex", &ask));
  ask.several = false;
  ask.id.clear();
  EXPECT_FALSE(Readable("codex", &ask));
  ask.id = "t1";
  ask.kind = "question";
  EXPECT_FALSE(Readable("codex", &ask));
  // A null ask is allowed here and gives an empty kind.
  EXPECT_EQ(AskedOf("codex", nullptr).kind, "");
}

TEST(Choices, RecordJson) {
  Choice c{"esc", "No", true};
  EXPECT_EQ(base::WriteJson(ToJson(c), base::kJsonPhone), R"({"key":"esc","label":"No","words":true})");
  // A false words flag is left out of the JSON altogether.
  c.words = false;
  EXPECT_EQ(base::WriteJson(ToJson(c), base::kJsonPhone), R"({"key":"esc","label":"No"})");
}

}  // namespace
}  // namespace quillmere::agents::activity
