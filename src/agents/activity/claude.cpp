/*
 * Turns the lines of a Claude transcript, one JSON object each, into updates of the log behind
 * log_. Line drops unwanted types early, skims the rest and hands them to User, Assistant or Meta.
 * A tool call is entered by ToolUse under its id and closed when a later user line brings the
 * result with that id. Lines must therefore arrive in transcript order, and newer words, usage,
 * titles and plans replace older ones. The other functions shorten, redact or classify single
 * values on the way into the log.
 */
#include "agents/activity/claude.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "agents/activity/lenient.h"
#include "agents/activity/redact.h"
#include "agents/activity/skim.h"
#include "agents/activity/summary.h"
#include "core/base/ascii.h"
#include "core/base/format.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

using base::Json;

constexpr size_t kTitleChars = 80;
constexpr size_t kStepChars = 200;
constexpr size_t kPatternChars = 60;
constexpr size_t kHelperChars = 160;
constexpr size_t kMaxOptions = 9;
constexpr size_t kTypeWindow = 64;

std::string First(std::string_view text, size_t n) { return std::string(base::TruncateRunes(text, n)); }

bool OnlySpace(std::string_view s) { return base::TrimSpace(s).empty(); }

Ask QuestionAsk(const Json* questions) {
  return QuestionAskOf(questions, {{"question"}, LabelledOption, [](const Json& q) {
                                     // Only a real boolean true counts; a missing member or the
                                     // string "true" means a single choice.
                                     const Json* multi = base::GivenMember(q, "multiSelect");
                                     return multi != nullptr && multi->is_boolean() && multi->get<bool>();
                                   }});
}

}  // namespace

// Entries that are not objects are skipped, and null or anything but an array gives a question
// with no text. The texts of several questions are joined with a blank line between them, but
// options are taken only when there is exactly one question, as an Ask has a single option list.
Ask QuestionAskOf(const Json* questions, const QuestionForm& form) {
  Ask ask;
  ask.kind = "question";
  std::vector<const Json*> list;
  if (questions != nullptr && questions->is_array()) {
    for (const auto& q : *questions) {
      if (q.is_object()) list.push_back(&q);
    }
  }
  std::string text;
  bool any = false;
  for (const Json* q : list) {
    std::optional<std::string> t;
    // The keys are tried in order and the first that yields a text wins.
    for (auto it = form.text_keys.begin(); !t && it != form.text_keys.end(); ++it) t = base::FindText(*q, *it);
    if (!t) continue;
    if (any) text += "\n\n";
    text += *t;
    any = true;
  }
  ask.text = Redact(text);
  if (list.size() == 1) {
    const Json* options = base::GivenMember(*list[0], "options");
    if (options != nullptr && options->is_array()) {
      for (const auto& o : *options) {
        if (auto option = form.option(o)) ask.options.push_back(std::move(*option));
      }
    }
    if (!ask.options.empty()) {
      ask.multi = form.multi(*list[0]);
      // Cut only after entries without a usable option were left out, so those do not use up any
      // of the nine places.
      if (ask.options.size() > kMaxOptions) ask.options.resize(kMaxOptions);
    }
  }
  return ask;
}

std::optional<Option> LabelledOption(const Json& entry) {
  auto label = base::FindText(entry, "label");
  if (!label) return std::nullopt;
  // The description comes before the label in Option's field order.
  return Option{Redact(base::MemberText(entry, "description")), Redact(*label)};
}

bool IsNewline(long r) { return base::IsLineBreak(r); }

// An unknown or empty status counts as pending.
std::string StepState(std::string_view status) {
  if (status == "done" || status == "completed") return "done";
  if (status == "active" || status == "working" || status == "in_progress") return "working";
  return "pending";
}

// Peeks at the type without parsing. It works only if type is the first member and is written
// without spaces, as in {"type":"user",...}, which gives "user". Nothing means "not known yet",
// not "unwanted". The result is a view into line.
std::optional<std::string_view> LeadingType(std::string_view line) {
  constexpr std::string_view kHead = "{\"type\":\"";
  if (line.size() <= kHead.size() || !line.starts_with(kHead)) return std::nullopt;
  const std::string_view rest = line.substr(kHead.size(), kTypeWindow);
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  return rest.substr(0, quote);
}

// Gives milliseconds, with 0 for an empty or unreadable time.
int64_t LineTime(std::string_view text) {
  if (text.empty()) return 0;
  auto t = base::ParseRFC3339(text);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Makes names of MCP tools readable: "mcp__files__read_all" becomes "files: read_all". Without a
// second "__" only the prefix is removed.
std::string ToolName(std::string_view name) {
  if (!name.starts_with("mcp__")) return std::string(name);
  name.remove_prefix(5);
  const size_t sep = name.find("__");
  if (sep == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, sep)) + ": " + std::string(name.substr(sep + 2));
}

std::string CutLine(std::string_view text, size_t n) {
  std::string one(text);
  std::replace(one.begin(), one.end(), '\n', ' ');
  // Redacts before cutting, so that a secret at the limit is still seen whole.
  return First(Redact(one), n);
}

std::string FirstLine(std::string_view text) {
  size_t start = 0;
  // Runs one step past the end, so that a last line without a newline is handled like the others.
  // Blank lines are passed over, and the first one with text is returned trimmed.
  for (size_t i = 0; i <= text.size();) {
    long r = -1;
    size_t n = 1;
    if (i < text.size()) std::tie(r, n) = base::DecodeRune(text.substr(i));
    if (i == text.size() || IsNewline(r)) {
      if (const std::string_view piece = base::TrimAscii(text.substr(start, i - start), " \t"); !piece.empty()) {
        return First(Redact(piece), kHelperChars);
      }
      start = i + n;
    }
    i += n;
  }
  return "";
}

// An authority of "me@host:80" gives "host". The result is empty if the text has no scheme, no
// "//" or a malformed port.
std::string HostOf(std::string_view url) {
  // scheme ":" "//" authority; the authority's host without user or port.
  size_t i = 0;
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return "";
  // One space or control character anywhere rejects the whole text.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return "";
  }
  std::string_view rest = url.substr(i + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Splits at the last "@", so that a user part which itself contains one is removed completely.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Inside brackets colons belong to the host: "[a:b]:80" gives "a:b". The search for a port
  // further down would cut such a host at its first colon.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return "";
    return std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // Whatever follows the colon must be digits; nothing after it is accepted too.
    for (char c : authority.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    }
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

void ClaudeLines::Line(std::string_view line) {
  if (auto type = LeadingType(line)) {
    static constexpr std::string_view kKept[] = {"assistant", "user", "file-history-delta", "file-history-snapshot",
                                                 "ai-title"};
    // Leaves before Saw, so lines of other types do not touch the log's time. A line whose type
    // could not be peeked goes on to be skimmed.
    if (std::find(std::begin(kKept), std::end(kKept), *type) == std::end(kKept)) return;
  }
  const SkimmedLine s = SkimLine(line);
  if (!s.ok) return;
  const int64_t time = LineTime(s.timestamp);
  log_->Saw(time);
  // Decoding is guarded: a transcript is outside input and never stops the host.
  try {
    if (s.type == "user") {
      User(s.message, s.is_meta, s.tool_use_result);
    } else if (s.type == "assistant") {
      Assistant(s.message, time);
    } else if (s.type == "ai-title" || s.type == "file-history-delta" || s.type == "file-history-snapshot") {
      // Meta gets the whole line, because its members lie beside the type and not inside a
      // message.
      Meta(line);
    }
  } catch (const std::exception&) {
  }
}

// A user line either brings tool results or is something the user typed. Results close their calls
// by id; only text without results, and not marked as meta or as a tool result, starts a new turn.
void ClaudeLines::User(std::string_view message, bool isMeta, bool toolUseResult) {
  const SkimmedUser u = SkimUser(message);
  for (const auto& r : u.results) log_->Finish(r.id, r.failed);
  if (u.results.empty() && !isMeta && !toolUseResult && u.has_text) {
    // The old turn is closed before the new one opens, and ended is cleared so that the previous
    // answer does not mark the new turn as finished.
    log_->EndTurn();
    log_->NewTurn();
    log_->ended.reset();
  }
}

void ClaudeLines::Assistant(std::string_view message, int64_t time) {
  const auto m = DecodeLenient(message);
  if (!m || !m->is_object()) return;
  std::optional<std::string> text;
  bool usesTools = false;
  if (const Json* content = base::GivenMember(*m, "content"); content != nullptr && content->is_array()) {
    for (const auto& item : *content) {
      const std::string type = base::MemberText(item, "type");
      if (type == "text") {
        const std::string t = base::MemberText(item, "text");
        // The last text that is not blank wins.
        if (!OnlySpace(t)) text = t;
      } else if (type == "tool_use") {
        usesTools = true;
        const std::string id = base::MemberText(item, "id");
        const std::string name = base::MemberText(item, "name");
        // A call without an id or a name is not entered, but it still counts as tool use for the
        // checks below.
        if (!id.empty() && !name.empty()) ToolUse(id, name, base::GivenMember(item, "input"), time);
      }
    }
  }
  if (const Json* usage = base::GivenMember(*m, "usage"); usage != nullptr && usage->is_object()) {
    int64_t sum = 0;
    for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"}) {
      sum += base::MemberInt(*usage, key);
    }
    // The sum replaces the old value and is not added to it: 10 + 200 + 3000 + 40 makes used 3250.
    // A sum of 0 leaves the last known value.
    if (sum > 0) log_->used = sum;
  }
  // Text that comes with a tool call in the same message is not taken as words.
  if (!usesTools && text) log_->words = *text;
  const std::string stop = base::MemberText(*m, "stop_reason");
  // A tool call means the turn goes on, so an earlier end is withdrawn. Otherwise the turn ends
  // only on text with one of the two stop reasons; with another reason ended stays as it was.
  if (usesTools) {
    log_->ended.reset();
  } else if (text && (stop == "end_turn" || stop == "stop_sequence")) {
    log_->ended = *text;
  }
}

// Maps a tool's name to a kind of action and a short description of its target, and adds an ask
// for the two tools that wait for the user.
void ClaudeLines::ToolUse(const std::string& id, const std::string& name, const Json* rawInput, int64_t time) {
  static const Json kEmpty = Json::object();
  // Missing or odd input is read as an empty object, so the call is still entered and its result
  // finds it.
  const Json& in = rawInput != nullptr && rawInput->is_object() ? *rawInput : kEmpty;
  std::string filePath = base::MemberText(in, "file_path");
  if (filePath.empty()) filePath = base::MemberText(in, "notebook_path");

  // A tool not named below keeps the kind "tool" and its readable name.
  Action action{time, false, "tool", ToolName(name), ""};
  std::optional<Ask> ask;
  auto set = [&](const char* kind, std::string what) {
    action.kind = kind;
    action.what = std::move(what);
  };
  if (name == "LS") {
    set("search", FileName(base::MemberText(in, "path"), log_->dir));
  } else if (name == "Glob" || name == "Grep") {
    set("search", CutLine(base::MemberText(in, "pattern"), kPatternChars));
  } else if (name == "Read" || name == "NotebookRead") {
    set("read", FileName(filePath, log_->dir));
  } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    set("edit", FileName(filePath, log_->dir));
    // The log gets the full path, while the action shows only what FileName makes of it.
    log_->Changed(filePath);
  } else if (name == "Bash" || name == "PowerShell") {
    set("run", ShortCommand(base::MemberText(in, "command")));
  } else if (name == "Task" || name == "Agent") {
    set("helper", CutLine(base::MemberText(in, "description"), kHelperChars));
  } else if (name == "WebFetch") {
    set("web", HostOf(base::MemberText(in, "url")));
  } else if (name == "WebSearch") {
    set("web", CutLine(base::MemberText(in, "query"), kPatternChars));
  } else if (name == "TodoWrite" || name == "TaskCreate" || name == "TaskUpdate") {
    set("plan", "");
  } else if (name == "ExitPlanMode") {
    set("plan", "");
    Ask a;
    a.kind = "plan";
    a.text = Redact(base::MemberText(in, "plan"));
    ask = std::move(a);
  } else if (name == "AskUserQuestion") {
    set("ask", "");
    ask = QuestionAsk(base::GivenMember(in, "questions"));
  }
  if (name == "TodoWrite") {
    if (const Json* todos = base::GivenMember(in, "todos"); todos != nullptr && todos->is_array()) {
      log_->plan.clear();
      for (const auto& todo : *todos) {
        auto content = base::FindText(todo, "content");
        if (!content) continue;
        log_->plan.push_back({StepState(base::MemberText(todo, "status")), First(Redact(*content), kStepChars)});
      }
    }
  }
  // Comes last, because ask and action are moved into the log and must be complete by then.
  log_->Start(id, std::move(ask), std::move(action));
}

// Serves the title and both file-history types with the same steps, since a line of one type
// simply lacks the members of the others.
void ClaudeLines::Meta(std::string_view line) {
  try {
    const auto j = DecodeLenient(line);
    if (!j || !j->is_object()) return;
    if (auto title = base::FindText(*j, "aiTitle")) log_->title = First(Redact(*title), kTitleChars);
    log_->Changed(base::MemberText(*j, "trackingPath"));
    const Json* snapshot = base::GivenMember(*j, "snapshot");
    const Json* backups = snapshot != nullptr ? base::GivenMember(*snapshot, "trackedFileBackups") : nullptr;
    if (backups != nullptr && backups->is_object()) {
      std::vector<std::string> keys;
      for (auto it = backups->begin(); it != backups->end(); ++it) keys.push_back(it.key());
      // Sorting the paths fixes the order in which the log hears of them, whatever order the
      // object yields.
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) log_->Changed(k);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace quillmere::agents::activity
