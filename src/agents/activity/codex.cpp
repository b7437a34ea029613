/*
 * Applies each line of a Codex rollout log to one shared Log. Line decodes the envelope, records
 * its time and sends the payload to Event or Item; Item passes function calls on to Call, and
 * Event passes completed items to Completed. A call is started under its call id and dropped when
 * an output with the same id arrives, while completed items are added as already finished. Script
 * and PatchFiles turn raw tool input into the short text an action shows.
 */
#include "agents/activity/codex.h"

#include <algorithm>
#include <exception>
#include <set>

#include "agents/activity/claude.h"
#include "agents/activity/lenient.h"
#include "agents/activity/redact.h"
#include "agents/activity/summary.h"
#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

using base::Json;

// These limits count runes and are applied after Redact. Cutting first could leave part of a
// secret that the redaction no longer recognises.
constexpr size_t kStepChars = 200;
constexpr size_t kHelperChars = 160;
constexpr size_t kQueryChars = 60;

// Calls with these names never become actions; Item applies the set to function calls and custom
// tool calls alike.
const std::set<std::string, std::less<>> kIgnored = {"exec", "js", "js_reset", "wait", "sleep"};
const std::set<std::string, std::less<>> kShells = {"bash", "sh", "zsh", "dash", "fish", "pwsh", "powershell", "cmd"};
const std::set<std::string, std::less<>> kScriptFlags = {"-c", "-lc", "-ic", "-Command", "/c"};
const std::set<std::string, std::less<>> kShellCalls = {"shell", "local_shell", "exec_command", "shell_command",
                                                        "container.exec"};

std::string First(std::string_view text, size_t n) { return std::string(base::TruncateRunes(text, n)); }
bool OnlySpace(std::string_view s) { return base::TrimSpace(s).empty(); }

// Names for the files, each added once to the changed files; the first name is the action's what.
std::string AddFiles(Log& log, const std::vector<std::string>& paths) {
  std::string first;
  for (const auto& p : paths) {
    // A path without a usable name is neither recorded as changed nor used as the action's text.
    // With docs/new.md and src/main.rs both are recorded, and docs/new.md is returned.
    const std::string name = FileName(p, log.dir);
    if (name.empty()) continue;
    log.Changed(p);
    if (first.empty()) first = name;
  }
  return first;
}

}  // namespace

std::string Script(const Json* raw) {
  if (raw == nullptr) return "";
  if (raw->is_string()) return raw->get<std::string>();
  if (!raw->is_array()) return "";
  std::vector<std::string> words;
  for (const auto& w : *raw) {
    // One entry that is not a text voids the whole list, so ["git",3] gives an empty script and
    // not a partial command.
    if (!w.is_string()) return "";
    words.push_back(w.get<std::string>());
  }
  if (words.empty()) return "";
  // Three words are needed before words[2] may be read: ["bash","-lc","make"] gives make, while
  // ["bash","-lc"] falls through and is joined as it stands. The shell is matched by its last path
  // component in lower case, the flag exactly.
  if (words.size() >= 3 && kShells.count(base::ToLower(LastPathComponent(words[0], BackslashPaths()))) > 0 &&
      kScriptFlags.count(words[1]) > 0) {
    return words[2];
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// A file named twice in the patch is returned twice; AddFiles relies on the log to keep it once.
std::vector<std::string> PatchFiles(std::string_view patch) {
  std::vector<std::string> out;
  auto take = [&](std::string_view line) {
    for (std::string_view head : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
      if (!line.starts_with(head)) continue;
      out.emplace_back(base::TrimAscii(line.substr(head.size()), " \t"));
      return;
    }
  };
  size_t start = 0;
  for (size_t i = 0; i < patch.size();) {
    const auto [r, n] = base::DecodeRune(patch.substr(i));
    // A carriage return has to count as a break, since take trims only spaces and tabs. With
    // "a\r\n" the first break ends the name and the second yields an empty line that matches no
    // head.
    if (IsNewline(r)) {
      take(patch.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  // The last line may have no break after it, so the loop has not taken it yet.
  take(patch.substr(start));
  return out;
}

Ask CodexQuestionAsk(const Json* questions) {
  // Codex may write a question as a prompt, an option as a bare text, and
  // never takes several.
  return QuestionAskOf(questions, {{"question", "prompt"},
                                   [](const Json& o) -> std::optional<Option> {
                                     if (o.is_string()) return Option{"", Redact(o.get<std::string>())};
                                     return LabelledOption(o);
                                   },
                                   [](const Json&) { return false; }});
}

std::string RandomID() { return base::HexEncode(base::SecureRandomBytes(16)); }

void CodexLines::Reset() {
  // Log::Reset puts the context use back to 0, so the figures must be read before it and written
  // back after it.
  const int64_t used = log_->used;
  const int64_t size = log_->size;
  log_->Reset();
  log_->used = used;
  log_->size = size;
}

// An exception costs only the rest of its own line: changes already made to the log stay, and the
// next line is decoded afresh.
void CodexLines::Line(std::string_view line) {
  // A rollout log is outside input: nothing in it may stop the host.
  try {
    const auto j = DecodeLenient(line);
    if (!j || !j->is_object()) return;
    const Json* payload = base::GivenMember(*j, "payload");
    if (payload == nullptr) return;
    const int64_t time = LineTime(base::MemberText(*j, "timestamp"));
    // The time is recorded before the type is looked at, so lines that change nothing else still
    // move the log's first and newest times.
    log_->Saw(time);
    const std::string type = base::MemberText(*j, "type");
    if (type == "event_msg") {
      Event(*payload, time);
    } else if (type == "response_item") {
      Item(*payload, time);
    }
  } catch (const std::exception&) {
  }
}

void CodexLines::Item(const Json& payload, int64_t time) {
  const std::string type = base::MemberText(payload, "type");
  std::string id;
  // A call and its output share call_id, which is how Drop finds what Start entered. The item's
  // own id serves only when call_id is absent.
  if (auto c = base::FindText(payload, "call_id")) {
    id = *c;
  } else {
    id = base::MemberText(payload, "id");
  }
  const auto name = base::FindText(payload, "name");
  // A call without a name is skipped like an ignored one.
  const bool usable = name && kIgnored.count(*name) == 0;
  if (type == "function_call") {
    if (!usable) return;
    static const Json kEmpty = Json::object();
    std::optional<Json> args;
    // The arguments are JSON written inside a text, so they need a second decoding. If that fails
    // or gives no object, the call is still logged, with an empty object as its arguments.
    if (auto text = base::FindText(payload, "arguments")) args = DecodeLenient(*text);
    Call(id, *name, time, args && args->is_object() ? *args : kEmpty);
  } else if (type == "web_search_call") {
    // Add and not Start: the search is listed among the actions but never counts as running, so no
    // output has to end it.
    log_->Add(Action{time, false, "web", "", id});
  } else if (type == "custom_tool_call") {
    if (!usable) return;
    Action action{time, false, "tool", ToolName(*name), ""};
    if (*name == "apply_patch") {
      action.kind = "edit";
      action.what = AddFiles(*log_, PatchFiles(base::MemberText(payload, "input")));
    }
    log_->Start(id, std::nullopt, std::move(action));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    // The output's text is not read. Whether a test run passed is learned from the exit code in
    // Completed.
    log_->Drop(id);
  }
}

void CodexLines::Call(const std::string& id, const std::string& name, int64_t time, const Json& args) {
  Action action{time, false, "tool", ToolName(name), ""};
  if (kShellCalls.count(name) > 0) {
    const Json* command = base::GivenMember(args, "command");
    // The cmd key is tried only when command is absent; with neither, Script gets null and returns
    // an empty text.
    if (command == nullptr) command = base::GivenMember(args, "cmd");
    action.kind = "run";
    action.what = ShortCommand(Script(command));
    log_->Start(id, std::nullopt, std::move(action));
  } else if (name == "spawn_agent") {
    action.kind = "helper";
    action.what = First(Redact(base::MemberText(args, "task_name")), kHelperChars);
    log_->Start(id, std::nullopt, std::move(action));
  } else if (name == "update_plan") {
    // Clearing comes before the new list is checked, so an update with an empty or missing plan
    // leaves no steps behind.
    log_->plan.clear();
    if (const Json* plan = base::GivenMember(args, "plan"); plan != nullptr && plan->is_array()) {
      for (const auto& entry : *plan) {
        auto step = base::FindText(entry, "step");
        if (!step) continue;
        log_->plan.push_back({StepState(base::MemberText(entry, "status")), First(Redact(*step), kStepChars)});
      }
    }
    log_->Add(Action{time, false, "plan", "", id});
  } else if (name == "request_user_input" || name == "request_user_input_async") {
    log_->Start(id, CodexQuestionAsk(base::GivenMember(args, "questions")), Action{time, false, "ask", "", ""});
  } else {
    log_->Start(id, std::nullopt, std::move(action));
  }
}

void CodexLines::Event(const Json& payload, int64_t time) {
  const std::string type = base::MemberText(payload, "type");
  if (type == "token_count") {
    const Json* info = base::GivenMember(payload, "info");
    if (info == nullptr || !info->is_object()) return;
    if (const Json* last = base::GivenMember(*info, "last_token_usage")) {
      const int64_t total = base::MemberInt(*last, "total_tokens");
      // A missing or zero total leaves the last good figure in place, and the window size below is
      // treated the same way.
      if (total > 0) log_->used = total;
    }
    const int64_t window = base::MemberInt(*info, "model_context_window");
    if (window > 0) log_->size = window;
  } else if (type == "task_started") {
    // The earlier turn is closed first, in case its log had no task_complete or turn_aborted line.
    log_->EndTurn();
    log_->NewTurn();
  } else if (type == "turn_aborted") {
    log_->EndTurn();
  } else if (type == "task_complete") {
    log_->EndTurn();
    // A blank final message keeps the words that an earlier agent_message left.
    if (auto m = base::FindText(payload, "last_agent_message"); m && !OnlySpace(*m)) log_->words = *m;
  } else if (type == "agent_message") {
    if (auto m = base::FindText(payload, "message"); m && !OnlySpace(*m)) log_->words = *m;
  } else if (type == "item_completed") {
    const Json* item = base::GivenMember(payload, "item");
    if (item == nullptr || !item->is_object()) return;
    // The item is dated by its start when that is given as a whole number, otherwise by the time
    // of the line that reports its completion.
    const auto started = base::FindInt(payload, "started_at_ms", base::kExactWhole);
    Completed(started ? *started : time, *item);
  }
}

void CodexLines::Completed(int64_t time, const Json& item) {
  Action action{time, false, "", "", ""};
  if (auto id = base::FindText(item, "id")) {
    action.id = *id;
  } else {
    // A random id keeps two items without ids from being taken for the same action.
    action.id = RandomID();
  }
  const std::string type = base::MemberText(item, "type");
  if (type == "WebSearch") {
    action.kind = "web";
    action.what = First(Redact(base::MemberText(item, "query")), kQueryChars);
  } else if (type == "FileChange") {
    action.kind = "edit";
    std::vector<std::string> keys;
    if (const Json* changes = base::GivenMember(item, "changes"); changes != nullptr && changes->is_object()) {
      for (auto it = changes->begin(); it != changes->end(); ++it) keys.push_back(it.key());
    }
    // The first name becomes the action's text, so sorting makes it independent of the order of
    // the keys in the line.
    std::sort(keys.begin(), keys.end());
    action.what = AddFiles(*log_, keys);
  } else if (type == "McpToolCall") {
    action.kind = "tool";
    std::vector<std::string> parts;
    // Either part may be missing: github and list_prs give "github: list_prs", a lone slack stays
    // "slack".
    for (const char* key : {"server", "tool"}) {
      if (auto v = base::FindText(item, key)) parts.push_back(*v);
    }
    action.what = parts.size() == 2 ? parts[0] + ": " + parts[1] : parts.empty() ? "" : parts[0];
  } else if (type == "CommandExecution") {
    action.kind = "run";
    action.what = ShortCommand(Script(base::GivenMember(item, "command")));
    const auto code = base::FindInt(item, "exit_code", base::kExactWhole);
    // Without a readable exit code the run does not count as failed.
    action.failed = code && *code != 0;
  } else {
    // Other item types leave here, before anything is added to the log.
    return;
  }
  log_->Add(action);
  log_->NoteTest(action, true);
}

}  // namespace quillmere::agents::activity
