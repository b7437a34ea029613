#pragma once
// Whether an agent's input box is empty, read from its terminal pane: typing
// "continue" and Enter over a draft the user began would send the draft too.
// The agents show a dimmed or grey suggestion in an empty box, so the test
// follows the colour escapes to tell such placeholder text from real input.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents::resume {

struct PromptState {
  bool empty = false;  // meaningful only when found
  bool found = false;  // a prompt line was seen at all
  bool operator==(const PromptState&) const = default;
};

// The pane's lines from top to bottom, each with its escape sequences.
PromptState PromptEmpty(const std::vector<std::string>& lines);

namespace internal {
// The line without escape sequences and without faint or grey characters.
std::string PlainText(std::string_view line);
}  // namespace internal

}  // namespace quillmere::agents::resume
