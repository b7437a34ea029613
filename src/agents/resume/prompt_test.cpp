#include "agents/resume/prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::agents::resume {
namespace {

using Lines = std::vector<std::string>;

const std::string kTop = "\x1b[34m\u256d" + std::string("\u2500\u2500\u2500\u2500\u2500\u2500") + "\u256e\x1b[39m";
const std::string kBottom = "\x1b[34m\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u256f\x1b[39m";
const std::string kRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

// A pane as an agent leaves it: its last answer, the input box, a hint below.
Lines Pane(const std::string& prompt_line, const Lines& below = {kBottom}) {
  Lines pane = {"\x1b[1m\u25cf\x1b[0m Done: the tests pass.", "", kTop, prompt_line};
  pane.insert(pane.end(), below.begin(), below.end());
  pane.push_back("  \x1b[2m? for shortcuts\x1b[22m");
  return pane;
}

TEST(PromptEmptyTest, Panes) {
  struct Case {
    std::string name;
    Lines lines;
    PromptState want;
  } cases[] = {
      {"grey 256-colour placeholder", Pane("\u2502 > \x1b[38;5;245mTry \"fix lint errors\"\x1b[39m \u2502"), {true, true}},
      {"bright black placeholder", Pane("\u2502 > \x1b[90mTry \"refactor\"\x1b[39m \u2502"), {true, true}},
      {"faint placeholder", Pane("\u2502 > \x1b[2mTry something\x1b[22m \u2502"), {true, true}},
      {"bold text is typed", Pane("\u2502 > \x1b[1mhalf a thought\x1b[22m \u2502"), {false, true}},
      {"plain words after the marker", Pane("\u276f fix the flaky test", {kRule}), {false, true}},
      {"framed marker alone", Pane("\u2502 > \u2502"), {true, true}},
      {"marker and no-break space", Pane("\u203a\u00a0\u00a0", {kRule}), {true, true}},
      {"half-block marker", Pane("\u258c"), {true, true}},
      {"heavy and double frames", Pane("\u2503 \u2551 > \u2551 \u2503"), {true, true}},
      {"wrapped input below the prompt", Pane("\u2502 > \u2502", {"\u2502   more of the draft \u2502", kBottom}), {false, true}},
      {"text below with no bottom edge", Pane("\u2502 > \u2502", {"\u2502   stray words \u2502"}), {true, true}},
      {"blank lines before the bottom edge", Pane("\u2502 > \u2502", {"\u2502   \u2502", "", kBottom}), {true, true}},
      {"marker glued to a letter is no prompt", {"> ", "\u2502 >quoted \u2502", "done"}, {true, true}},
      {"only a marker glued to text", {"\u276fhello", "done"}, {false, false}},
      {"no prompt at all", {"$ ls", "a b c"}, {false, false}},
      {"empty pane", {}, {false, false}},
      {"grey reset by 0 counts again", Pane("> \x1b[90mhint\x1b[0m real"), {false, true}},
      {"grey reset by an empty parameter", Pane("> \x1b[90mhint\x1b[m real"), {false, true}},
      {"colour set before the marker and reset", Pane("\x1b[38;5;245m\x1b[0m> typed"), {false, true}},
      {"grey marker hides the prompt", {"\x1b[90m> \x1b[0m", "done"}, {false, false}},
      {"cursor moves and line clears leave no trace", Pane("\x1b[2K\x1b[1G> \x1b[5C\x1b[K"), {true, true}},
      {"cursor moves keep the grey", Pane("> \x1b[90m\x1b[3Chint\x1b[39m"), {true, true}},
      {"other escapes are dropped", Pane("> \x1b" "7\x1b" "8"), {true, true}},
      {"unterminated sequence takes the rest", Pane("> \x1b[38;5;2"), {true, true}},
      {"escape at the end of the line", Pane("> \x1b"), {true, true}},
      {"background colour changes nothing", Pane("> \x1b[48;5;245mtyped"), {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptEmpty(c.lines), c.want) << c.name;
}

TEST(PromptEmptyTest, LooksAtThirtyLinesWithText) {
  auto with_below = [](int counted_below) {
    Lines lines = {"> "};
    for (int i = 0; i < counted_below; ++i) {
      lines.push_back("output line " + std::to_string(i));
      lines.push_back("");  // blank lines are not counted
    }
    return lines;
  };
  EXPECT_EQ(PromptEmpty(with_below(29)), (PromptState{true, true}));  // the 30th line counted
  EXPECT_EQ(PromptEmpty(with_below(30)), (PromptState{false, false}));
}

TEST(PlainTextTest, Colours) {
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"256-colour 8 is grey", "a\x1b[38;5;8mb\x1b[39mc", "ac"},
      {"256-colour 232 is grey", "a\x1b[38;5;232mb", "a"},
      {"256-colour 250 is grey", "a\x1b[38;5;250mb", "a"},
      {"256-colour 251 is not", "a\x1b[38;5;251mb", "ab"},
      {"256-colour 231 is not", "a\x1b[38;5;231mb", "ab"},
      {"true colour 199 is grey", "a\x1b[38;2;199;199;199mb", "a"},
      {"true colour 200 is not", "a\x1b[38;2;200;200;200mb", "ab"},
      {"unequal true colour is not", "a\x1b[38;2;150;150;151mb", "ab"},
      {"a colour after grey ends it", "\x1b[90ma\x1b[31mb", "b"},
      {"bright colours end it", "\x1b[90ma\x1b[97mb", "b"},
      {"default colour ends it", "\x1b[90ma\x1b[39mb", "b"},
      {"22 ends faint, not grey", "\x1b[2;90ma\x1b[22mb\x1b[39mc", "c"},
      {"parameters in order", "\x1b[90;0;1mbold", "bold"},
      {"text parameter counts as 0", "\x1b[90mx\x1b[<>my", "y"},
      {"38 without a usable form", "\x1b[90mx\x1b[38;5my\x1b[0mz", "z"},
      {"bold and underline change nothing", "\x1b[1;4mx", "x"},
      {"grey consumed parameters are not read again", "\x1b[38;5;2mx", "x"},
      {"true colour consumes its four", "\x1b[38;2;0;0;2;2mx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::PlainText(c.line), c.want) << c.name;
}

}  // namespace
}  // namespace quillmere::agents::resume
