#pragma once
// The AI coding agent programs this computer knows, and how to recognise them
// from a process (program image and command line) or a terminal title.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents {

// One known agent program. Never copied: users hold a pointer to one of the
// table's records, and two tools are the same exactly when the pointers are.
struct Tool {
  std::string id;
  std::string name;
  std::vector<std::string> executables;  // base names, lower case, no extension
  std::vector<std::string> hints;        // install-path or package fragments
};

// The twelve tools in table order; the order decides every tie.
std::span<const Tool* const> Tools();
extern const Tool* const ClaudeCode;
extern const Tool* const Codex;
extern const Tool* const Gemini;

// The kind of mark an agent puts at the start of a window title.
enum class Mark { None = 1, Spinner = 2, ActionRequired = 3, Star = 4 };

// Which agent a process runs: exe is the full program image path, words the
// command line with the program first. nullptr for none.
const Tool* Match(std::string_view exe, std::span<const std::string> words);
// The agent a terminal title points to, or nullptr.
const Tool* HintedByTitle(std::string_view title);
Mark MarkOf(std::string_view title, std::string_view toolID);
// The title without the marks and prefixes agents put in front of it.
std::string SteadyTitle(std::string_view title);

}  // namespace quillmere::agents
