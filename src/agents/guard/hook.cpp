/*
 * Carries a tool call's question from the hook process to the desk and turns the reply into the
 * JSON the agent reads. CommandOf and Shown prepare the command text, Ask and Answer are the
 * one-line JSON messages, AskHost makes the socket exchange, and Output maps its Answer and the
 * settings to hook output. Failures in the exchange come back as a "fallback" answer, never as an
 * allow, and Output then decides by settings.fallback. Nothing is shared between calls but
 * constant tables.
 */
#include "agents/guard/hook.h"

#include <cmath>
#include <filesystem>
#include <map>

#include "agents/activity/redact.h"
#include "core/base/path_text.h"
#include "core/proc/local_socket.h"
#include "agents/guard/text.h"
#include "core/base/bytes.h"
#include "core/base/unicode.h"
#include "core/crypto/hash.h"

namespace quillmere::agents::guard {
namespace {

using base::Json;

// Counted in code points, not bytes, so the UTF-8 text can be up to four times as long.
constexpr size_t kMaxCommand = 65536;
// In bytes, and it bounds what AskHost buffers while no newline has come.
constexpr size_t kMaxAnswerLine = 1 << 20;
constexpr std::string_view kDenied =
    "The user said no to this from their phone (Quillmere safety guard). Don't run it or work around it: carry on "
    "without it, or stop and explain what you need.";
constexpr std::string_view kStopped = "The user stopped this session from their phone (Quillmere). Stop here.";
// The refusal for a fallback other than "stopped" or "timeout", when the settings don't hand the
// question to the computer.
constexpr std::string_view kCouldNotAsk =
    "Quillmere couldn't ask the user's phone, so this wasn't run (Quillmere safety guard). Don't run it or work "
    "around it: carry on without it, or stop and explain what you need.";
constexpr std::string_view kAskedHere = "No answer came from the user's phone (Quillmere safety guard), so it's asked here.";
constexpr std::string_view kUnchecked =
    "Quillmere\u2019s safety guard couldn\u2019t check this step, so it\u2019s asked here.";

// Cuts on code points, so a multi-byte character is never split. Text within the limit is returned
// as it came, without being re-encoded.
std::string CutRunes(std::string s, size_t most) {
  std::u32string r = Runes(s);
  if (r.size() <= most) return s;
  return Utf8(std::u32string_view(r).substr(0, most));
}

}  // namespace

std::string MarshalNoEscape(const Json& value) { return base::WriteJson(value, base::kJsonPhone); }

// Keeps the first 8 of the 32 digest bytes, two digits each.
std::string Hex16(std::string_view text) {
  auto d = crypto::Sha256({base::AsBytes(text)});
  return base::HexEncode(d).substr(0, 16);
}

std::string SocketPath(const std::filesystem::path& dir) { return base::PathText(dir / "guard.sock"); }

const std::vector<HookedAgent>& HookedAgents() {
  // Static and const, so the pointers FindHooked hands out stay valid after it returns.
  static const std::vector<HookedAgent> agents = {
      {"claude-code", "Claude Code", "Bash|PowerShell|Read|Grep|Glob|LS|Write|Edit|MultiEdit|NotebookEdit|mcp__.*"},
      {"codex", "Codex", "^(Bash|exec_command|apply_patch|mcp__.*)$"},
  };
  return agents;
}

const HookedAgent* FindHooked(std::string_view id) {
  for (const HookedAgent& a : HookedAgents())
    if (a.id == id) return &a;
  return nullptr;
}

std::string ToolName(std::string_view id) {
  const HookedAgent* a = FindHooked(id);
  return a ? std::string(a->name) : "";
}

std::string Ask::Session() const {
  // The fraction is dropped, not rounded: pid 42 with start 17.9 gives "42-17".
  return std::to_string(pid) + "-" + std::to_string(static_cast<int64_t>(std::trunc(start)));
}

// Zero, false and empty values of command and most guard members are left out. Decode reads a
// missing member as its default, so the question survives the round trip.
std::string Ask::Encode() const {
  Json g = Json::object();
  if (guard.at_least) g["atLeast"] = true;
  // Written whenever a count is set, even 0, so "no files" stays distinct from "not counted".
  if (guard.files) g["files"] = *guard.files;
  if (guard.folder) g["folder"] = true;
  if (guard.more != 0) g["more"] = guard.more;
  g["risk"] = guard.risk;
  if (!guard.what.empty()) g["what"] = guard.what;
  Json j = Json::object();
  if (!command.empty()) j["command"] = command;
  j["dir"] = dir;
  j["guard"] = std::move(g);
  j["pid"] = pid;
  j["start"] = start;
  j["tool"] = tool;
  j["use"] = use;
  j["v"] = v;
  return base::WriteJson(j);
}

// Missing or null members keep their defaults and unknown ones are ignored, so "{}" decodes to an
// empty question with v 1. The value of v is read but not judged here.
std::optional<Ask> Ask::Decode(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Ask a;
  // Any member of the wrong type spoils the whole line.
  auto str = [&](const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const Json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // JSON integers above INT64_MAX are held unsigned. Without this check 9223372036854775808
    // would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto boolean = [&](const Json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!str(j, "command", a.command) || !str(j, "dir", a.dir) || !integer(j, "pid", a.pid) ||
      !str(j, "tool", a.tool) || !str(j, "use", a.use) || !integer(j, "v", a.v))
    return std::nullopt;
  if (auto it = j.find("start"); it != j.end() && !it->is_null()) {
    // Accepts whole and fractional numbers alike, unlike the integer members.
    if (!it->is_number()) return std::nullopt;
    a.start = it->get<double>();
    // Session converts start to an integer, which has no meaning for an infinite value.
    if (!std::isfinite(a.start)) return std::nullopt;
  }
  if (auto it = j.find("guard"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    const Json& g = *it;
    int64_t files = 0;
    // The integer reader leaves 0 for a missing or null member, so presence is noted apart, and
    // a.guard.files stays unset unless a number was given.
    bool has_files = g.contains("files") && !g["files"].is_null();
    if (!boolean(g, "atLeast", a.guard.at_least) || !integer(g, "files", files) ||
        !boolean(g, "folder", a.guard.folder) || !integer(g, "more", a.guard.more) ||
        !str(g, "risk", a.guard.risk) || !str(g, "what", a.guard.what))
      return std::nullopt;
    if (has_files) a.guard.files = files;
  }
  return a;
}

std::string Answer::Encode() const { return base::WriteJson(Json{{"decision", decision}, {"why", why}}); }

Answer AskHost(const std::filesystem::path& dir, std::chrono::milliseconds wait, const Ask& ask) {
  const Answer nobody{"fallback", "nobody"};
  const std::string path = SocketPath(dir);
  auto conn = proc::local::Dial(path, std::chrono::seconds(2));
  if (!conn) return nobody;
  // An answer counts only from a desk of this user: its folder, its socket
  // and the process at the other end.
  if (!proc::local::OwnedByUs(base::PathText(dir)) || !proc::local::OwnedByUs(path) || !conn->PeerIsUs()) return nobody;
  // One deadline covers the write and all the reads together, so a reply arriving in small pieces
  // can't stretch the wait. It starts after the connection is made, so dialling comes on top of
  // `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!conn->Write(ask.Encode() + "\n", deadline)) return nobody;
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf, deadline);
    if (!n) {
      // "timeout" is reported only if nothing at all arrived. After a partial reply, the bytes so
      // far go to the parser, and a cut-off object ends as "nobody".
      if (got.empty()) return n.error().Is(base::ErrTimeout()) ? Answer{"fallback", "timeout"} : nobody;
      break;
    }
    // The other end closed: a reply without its newline is still parsed.
    if (*n == 0) break;
    got.append(buf, *n);
    if (got.find('\n') != std::string::npos) {
      // Whatever follows the first newline is dropped, as one question gets one answer line.
      got.resize(got.find('\n'));
      break;
    }
    if (got.size() > kMaxAnswerLine) return nobody;
  }
  auto parsed = base::ParseJson(base::TrimSpace(got));
  if (!parsed || !parsed->is_object()) return nobody;
  Answer a;
  // Either member may be missing or null, but one of another type voids the answer. Only the
  // decision must be non-empty, so a reply without a why still counts.
  for (auto [key, out] : {std::pair{"decision", &a.decision}, std::pair{"why", &a.why}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return nobody;
    *out = it->get<std::string>();
  }
  if (a.decision.empty()) return nobody;
  return a;
}

std::string Say(std::string_view decision, std::string_view reason) {
  Json d = Json::object();
  d["hookEventName"] = "PreToolUse";
  d["permissionDecision"] = decision;
  d["permissionDecisionReason"] = reason;
  return MarshalNoEscape(Json{{"hookSpecificOutput", std::move(d)}});
}

// For codex the allow carries the tool input back as updatedInput, so it needs input it can echo:
// a non-empty object whose command, if present, is a string. For other input, such as a command
// given as an array, it returns nothing and no allow is printed.
std::optional<std::string> AllowOutput(std::string_view agent, std::string_view input, std::string_view reason) {
  if (agent != "codex") return Say("allow", reason);
  auto parsed = base::ParseJson(input);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  if (auto it = parsed->find("command"); it != parsed->end() && !it->is_string()) return std::nullopt;
  Json d = Json::object();
  d["hookEventName"] = "PreToolUse";
  d["permissionDecision"] = "allow";
  d["permissionDecisionReason"] = reason;
  d["updatedInput"] = std::move(*parsed);
  return MarshalNoEscape(Json{{"hookSpecificOutput", std::move(d)}});
}

std::string ReasonTimeout(int64_t minutes) {
  return "No answer came from the user's phone in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
         ", so this wasn't run (Quillmere safety guard). Don't run it or work around it: carry on without it, or "
         "stop and explain what you need.";
}

std::optional<std::string> Output(std::string_view agent, const Answer& a, std::string_view input,
                                  const Settings& settings) {
  // Tested before the decision, so "off" prints nothing even beside a deny.
  if (a.why == "off") return std::nullopt;
  if (a.decision == "deny") return Say("deny", a.why == "stopped" ? kStopped : kDenied);
  if (a.decision == "allow") {
    if (a.why == "always") return AllowOutput(agent, input, kReasonForGood);
    if (a.why == "background")
      return AllowOutput(agent, input,
                         "This project's background runs are allowed from the user's phone (Quillmere safety guard).");
    return AllowOutput(agent, input, "Allowed from the user's phone (Quillmere safety guard).");
  }
  // Reached by "fallback" and by any decision other than allow or deny, so an unknown word is
  // never taken as an allow.
  if (settings.fallback != "computer") {
    if (a.why == "stopped") return Say("deny", kStopped);
    // The text names the configured minutes, not a measured wait.
    if (a.why == "timeout") return Say("deny", ReasonTimeout(settings.timeout));
    return Say("deny", kCouldNotAsk);
  }
  // Codex has no way to ask on the computer from a hook: it is left to its own prompt.
  if (agent == "codex") return std::nullopt;
  return Say("ask", kAskedHere);
}

std::pair<std::string, std::string> UncheckedOutput(std::string_view agent) {
  // The pair is standard output, then standard error. Codex gets only the note on standard error,
  // with no decision.
  if (agent == "codex") return {"", std::string(kUnchecked) + "\n"};
  return {Say("ask", kUnchecked) + "\n", ""};
}

std::string CommandOf(std::string_view tool, std::string_view input) {
  Json members = Json::object();
  if (auto parsed = base::ParseJson(input); parsed && parsed->is_object()) members = std::move(*parsed);
  auto text = [](const Json& v) -> std::optional<std::string> {
    // Null counts as found, with empty text, so the later branches are skipped.
    if (v.is_null()) return std::string();
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  std::string out;
  bool found = false;
  auto it = members.find("command");
  // "cmd" is tried only when "command" is absent, not when it has an unusable type.
  if (it == members.end()) it = members.find("cmd");
  if (it != members.end()) {
    if (auto s = text(*it)) {
      out = *s;
      found = true;
    } else if (it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& w) { return w.is_string(); })) {
      std::vector<std::string> words;
      for (const Json& w : *it) words.push_back(w.get<std::string>());
      // Words are joined by single spaces without quoting: ["rm", "a b"] reads "rm a b".
      out = Join(words, " ");
      found = true;
    }
  }
  if (!found && tool == "apply_patch") {
    for (const char* key : {"input", "patch"}) {
      auto m = members.find(key);
      if (m == members.end()) continue;
      if (auto s = text(*m)) {
        out = *s;
        break;
      }
    }
  } else if (!found && StartsWith(tool, "mcp__")) {
    // Sorting the top-level names makes the text independent of their order in the input: for a
    // tool mcp__x, {"b":1,"a":2} gives mcp__x {"a":2,"b":1}. The map holds pointers into members,
    // which must stay unchanged until the copy is done.
    std::map<std::string, const Json*> sorted;
    for (auto m = members.begin(); m != members.end(); ++m) sorted[m.key()] = &m.value();
    Json o = Json::object();
    for (const auto& [k, v] : sorted) o[k] = *v;
    out = std::string(tool) + " " + MarshalNoEscape(o);
  }
  return CutRunes(std::move(out), kMaxCommand);
}

std::string Shown(std::string_view text) {
  // Masking runs on the whole text before the cut, since a secret sliced at the limit might no
  // longer be recognised.
  std::string s = agents::activity::Redact(base::TrimSpace(text));
  if (base::TrimSpace(s).empty()) return "";
  std::u32string r = Runes(s);
  // The ellipsis takes the last place: 2001 characters become 1999 plus one, while exactly 2000
  // stay whole.
  if (r.size() > 2000) return Utf8(std::u32string_view(r).substr(0, 1999)) + "\u2026";
  return s;
}

}  // namespace quillmere::agents::guard
