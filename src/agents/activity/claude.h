#pragma once
// Turns the JSON lines of a Claude Code transcript into changes of a session's
// activity log: tool uses start tools, tool results finish them, the agent's
// text gives its last words, usage its context use, plan and question tools
// its plan and what it would ask, title and file-history lines its title and
// changed files, and a new user prompt starts a turn. Only assistant messages,
// metadata lines and tool inputs are decoded in full; user lines are skimmed.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agents/activity/log.h"
#include "agents/activity/records.h"
#include "agents/activity/tail.h"
#include "core/base/json.h"

namespace quillmere::agents::activity {

class ClaudeLines : public Lines {
 public:
  explicit ClaudeLines(Log* log) : log_(log) {}
  void Reset() override { log_->Reset(); }
  void Line(std::string_view line) override;
  void Finished(std::string_view id) override { log_->Finish(id, false); }
  // The head scan's receiver: file-history lines before the tail's window.
  void HistoryLine(std::string_view line) { Meta(line); }

 private:
  void User(std::string_view message, bool isMeta, bool toolUseResult);
  void Assistant(std::string_view message, int64_t time);
  void ToolUse(const std::string& id, const std::string& name, const base::Json* input, int64_t time);
  void Meta(std::string_view line);

  Log* log_;
};

// The type of a line that begins with the type key, or nothing.
std::optional<std::string_view> LeadingType(std::string_view line);
// RFC 3339 as Unix milliseconds; 0 for any other text.
int64_t LineTime(std::string_view text);
// "mcp__server__tool" as "server: tool"; other names as they are.
std::string ToolName(std::string_view name);
// One line, redacted, of at most n characters.
std::string CutLine(std::string_view text, size_t n);
// The first non-blank line, redacted, of at most 160 characters.
std::string FirstLine(std::string_view text);
// The host of a URL without its port; "" when it does not parse.
std::string HostOf(std::string_view url);
bool IsNewline(long r);
// A plan or to-do status as a step state.
std::string StepState(std::string_view status);

// How an agent writes the questions it asks.
struct QuestionForm {
  // A question's text is the first of these it has.
  std::initializer_list<std::string_view> text_keys;
  // One entry of a lone question's options; nothing passes over it.
  std::optional<Option> (*option)(const base::Json& entry);
  // Whether a lone question with options takes several.
  bool (*multi)(const base::Json& question);
};
// A "question" ask from a list of questions (entries other than objects are
// passed over): their texts joined by a blank line, and the options of a lone
// question, as many as a phone shows.
Ask QuestionAskOf(const base::Json* questions, const QuestionForm& form);
// An option written as an object with a label and a description.
std::optional<Option> LabelledOption(const base::Json& entry);

}  // namespace quillmere::agents::activity
