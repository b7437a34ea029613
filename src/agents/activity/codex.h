#pragma once
// Turns the JSON lines of a Codex rollout log into changes of a session's
// activity log: function and custom tool calls start tools and their outputs
// end them, plan updates replace the plan, token counts give the context use,
// agent messages the last words, task events mark the turns, and completed
// items add finished command runs, file changes, web searches and MCP calls.

#include <string>
#include <string_view>
#include <vector>

#include "agents/activity/log.h"
#include "agents/activity/tail.h"
#include "core/base/json.h"

namespace quillmere::agents::activity {

class CodexLines : public Lines {
 public:
  explicit CodexLines(Log* log) : log_(log) {}
  // Keeps the context figures: they are the last ones the agent reported.
  void Reset() override;
  void Line(std::string_view line) override;
  void Finished(std::string_view id) override { log_->Drop(id); }

 private:
  void Item(const base::Json& payload, int64_t time);
  void Call(const std::string& id, const std::string& name, int64_t time, const base::Json& args);
  void Event(const base::Json& payload, int64_t time);
  void Completed(int64_t time, const base::Json& item);

  Log* log_;
};

// The script a command runs: a text as it is, a shell's script flag's
// argument, or a list's words joined by spaces.
std::string Script(const base::Json* raw);
// The files an apply_patch patch adds, updates or deletes, in patch order.
std::vector<std::string> PatchFiles(std::string_view patch);
Ask CodexQuestionAsk(const base::Json* questions);
// 32 lower-case hexadecimal digits from the secure random source.
std::string RandomID();

}  // namespace quillmere::agents::activity
