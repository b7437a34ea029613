/*
 * Handles both jobs of the agent-hook command. AgentHook picks the road: with --guard it calls
 * RunGuard, which decodes one tool call, classifies it, and prints a decision from the stored
 * settings or from the host's answer; otherwise it calls RunHook, which gathers an event from
 * arguments or input and writes a hook file. Both roads find the agent through AgentAbove and read
 * input through ReadInput with their own limits. Both catch standard exceptions and return
 * kExitOk, so a failure shows up in what is printed or written, not in the exit status.
 */
#include "cmd/quillmere-host/agent_hook.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <istream>
#include <sstream>
#include <ostream>

#include "agents/guard/env.h"
#include "agents/guard/guard.h"
#include "agents/guard/hook.h"
#include "agents/guard/places.h"
#include "agents/guard/settings.h"
#include "agents/process.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/guard_client.h"
#include "agents/sessions/hook.h"
#include "cmd/quillmere-host/data_names.h"
#include "core/base/home.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::cmd {
namespace {

// 64 << 20 is 67,108,864 bytes. A larger event is not cut down but dropped whole, and the guard
// then treats the step as unknown.
constexpr size_t kMostEvent = 64 << 20;
constexpr auto kEventWait = std::chrono::seconds(10);

// The state hook gets tighter limits than the guard: 1,048,576 bytes and half a second, since its
// input is optional.
constexpr size_t kMostHookInput = 1 << 20;
constexpr auto kHookInputWait = std::chrono::milliseconds(500);

// The whole input within the wait, or nothing (too late, too large, failed).
// Standard input may never end: it is read by the platform, which gives up
// in time; any other stream is read as it is.
std::optional<std::string> ReadInput(std::istream& in, size_t most, std::chrono::milliseconds wait) {
  // Compared by address: only the real std::cin takes the platform's timed read. For any other
  // stream the wait has no effect.
  if (&in == &std::cin) return platform::ReadStandardInput(most, wait);
  std::string data;
  char buf[65536];
  while (data.size() <= most && in.read(buf, sizeof buf).gcount() > 0) data.append(buf, in.gcount());
  // The last short read sets eof and fail but still has a gcount above zero, so its bytes are
  // kept; that is why only bad() counts as a failure here. The loop may overshoot the limit by up
  // to one buffer, so the size is checked again.
  if (in.bad() || data.size() > most) return std::nullopt;
  return data;
}

std::optional<std::string> ReadEvent(std::istream& in) { return ReadInput(in, kMostEvent, kEventWait); }

struct Event {
  std::string cwd, tool, input, use;
  base::Json raw;
};

// Gives nothing when the text isn't a JSON object or when a named member has the wrong type, such
// as a tool_name that is a list. A missing or null member just leaves its string empty, so callers
// must still check for an empty tool.
std::optional<Event> Decode(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Event e;
  e.raw = *j;
  for (auto [key, out] : {std::pair{"cwd", &e.cwd}, std::pair{"tool_name", &e.tool}, std::pair{"tool_use_id", &e.use}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // The tool's input is kept as JSON text whatever its type, because Classify, CommandOf and the
  // output functions take it in that form.
  if (auto it = j->find("tool_input"); it != j->end()) e.input = base::WriteJson(*it, base::kJsonPhone);
  return e;
}

struct AgentProcess {
  int pid = 0;
  const agents::Tool* tool = nullptr;
  double start = 0;
};

// The agent process above this hook and its start; zeros when either is unknown.
AgentProcess AgentAbove() {
  const std::string root(agents::kSystemRoot);
  const platform::ParentProcess parent = platform::Parent();
  // The search starts at the parent, not at this process, and may end on a process further up.
  const agents::sessions::ToolProcess found =
      agents::sessions::ToolParent(root, static_cast<int>(parent.pid), agents::ProcProbe(root));
  if (!found.tool) return {};
  const agents::sessions::Clock clock = agents::sessions::ReadClock(root);
  const auto usage = agents::sessions::ReadUsage(root, found.pid, clock.boot, clock.hz);
  if (!usage) return {};
  return {found.pid, found.tool, usage->start};
}

}  // namespace

int AgentHook(const Invocation& inv) {
  const bool terminal = &inv.in == &std::cin && platform::InputIsTerminal();
  // The first --guard wins wherever it stands, and words before it are dropped. As the last word
  // it has no agent after it, and claude-code is assumed.
  for (size_t i = 0; i < inv.args.size(); ++i) {
    if (inv.args[i] != "--guard") continue;
    // Words after the agent are ignored: a Windows shell hands the hook line's
    // marker (" # quillmere-guard") on as words.
    const std::string agent = i + 1 < inv.args.size() ? inv.args[i + 1] : "claude-code";
    // At a terminal nobody is going to send an event, so an empty stream stands in. It is not
    // std::cin, so ReadInput returns empty text at once instead of waiting out the ten seconds.
    if (terminal) {
      std::istringstream none;
      return RunGuard(inv.flags.dir, agent, none, inv.out, inv.err);
    }
    return RunGuard(inv.flags.dir, agent, inv.in, inv.out, inv.err);
  }
  return RunHook(inv.flags.dir, inv.args, inv.in, terminal);
}

// Builds one table from the JSON arguments, or from input when they give nothing, and turns it and
// the plain words into an event. A file is written only when that event is valid and an agent
// process is found above the hook.
int RunHook(const std::filesystem::path& dir, const std::vector<std::string>& args, std::istream& in, bool terminal) {
  namespace sessions = agents::sessions;
  try {
    base::Json table = base::Json::object();
    std::vector<std::string> words;
    // Members are merged one by one, so a later object overrides an earlier one key by key. Text
    // that isn't a JSON object is dropped without a word.
    auto merge = [&table](std::string_view text) {
      auto j = base::ParseJson(text);
      if (!j || !j->is_object()) return;
      for (auto& [key, value] : j->items()) table[key] = value;
    };
    for (const std::string& a : args) {
      if (a.starts_with("{")) {
        merge(a);
      } else {
        words.push_back(a);
      }
    }
    // Input is read only as a last resort: a known state word or any JSON member already tells the
    // event, and the hook then returns without waiting on a pipe that may stay open.
    if (table.empty() && std::none_of(words.begin(), words.end(), sessions::KnownState) && !terminal) {
      if (auto text = ReadInput(in, kMostHookInput, kHookInputWait)) merge(*text);
    }
    const sessions::Event event = sessions::EventOf(words, table);
    if (!event.ok()) return kExitOk;
    const AgentProcess agent = AgentAbove();
    if (!agent.tool) return kExitOk;
    sessions::HookFile file;
    file.at = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    file.event = event.name;
    file.pid = agent.pid;
    if (auto it = table.find("session_id"); it != table.end() && it->is_string()) file.session = *it;
    file.start = agent.start;
    file.state = event.state;
    file.tool = agent.tool->id;
    if (auto it = table.find("transcript_path"); it != table.end() && it->is_string()) file.transcript = *it;
    file.waiting_for = event.waiting_for;
    (void)sessions::WriteHook(dir / data_names::kAgentHooks, file);
  } catch (const std::exception&) {
    // A broken hook never disturbs the agent.
  }
  return kExitOk;
}

// The order matters: settings first, then the event, the project, the judgement, stored
// permissions, and last the host, which may keep the agent waiting. Each earlier step can end the
// run without asking.
int RunGuard(const std::filesystem::path& folder, const std::string& agent, std::istream& in, std::ostream& out,
             std::ostream& err) {
  const std::filesystem::path& dir = folder;
  try {
    const agents::guard::Settings settings = agents::guard::Settings::Load(dir);
    // With the guard off, input isn't even read and nothing is printed.
    if (!settings.on) return kExitOk;
    std::optional<Event> event;
    if (auto text = ReadEvent(in)) event = Decode(*text);
    const bool judgeable = event && !event->tool.empty();

    // A missing or relative folder in the event gives way to this process's own. The error_code
    // overload reports a failure without throwing.
    std::string cwd = event && base::PathFromText(event->cwd).is_absolute() ? event->cwd : "";
    if (cwd.empty()) {
      std::error_code ec;
      cwd = base::PathText(std::filesystem::current_path(ec));
    }
    // Where the session started names the project; without its transcript
    // the working folder stands in (Codex then has none).
    std::string start;
    if (event) {
      agents::guard::Places places;
      places.home = base::PathText(base::HomeFolder());
      start = agents::sessions::SessionStart(event->raw, places.Folder("codex"),
                                                    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    }
    if (start.empty() && agent != "codex") start = cwd;
    const agents::guard::Env env = agents::guard::Guarding(agents::guard::ThisEnv(cwd, start), dir);
    std::string project = !env.project.empty() ? env.project : !start.empty() ? start : env.cwd;

    std::optional<agents::guard::Result> judged;
    if (judgeable) judged = agents::guard::Classify(event->tool, event->input, env);
    // No finding means two things. For a readable event with a known start, the step needs no
    // question and the run ends below without output, as for "ls". For an unreadable event, or a
    // session whose start wasn't found, it can't be trusted as an all-clear, so an "unknown"
    // finding is made to be asked about.
    if (!judged && (!judgeable || start.empty())) {
      agents::guard::Result unknown;
      unknown.top = agents::guard::Finding{"unknown", "", ""};
      unknown.all = {unknown.top};
      judged = unknown;
    }
    if (!judged) return kExitOk;

    const std::string input = event ? event->input : "";
    // Every finding is passed, not just the top one, so one permission can't be mistaken for leave
    // to do the rest of a compound command.
    if (settings.Allowed(project, judged->all)) {
      if (auto o = agents::guard::AllowOutput(agent, input, agents::guard::kReasonForGood)) out << *o << "\n";
      return kExitOk;
    }
    agents::guard::Ask ask;
    ask.command = event ? agents::guard::CommandOf(event->tool, event->input) : "";
    ask.dir = project;
    ask.guard.risk = judged->top.risk;
    ask.guard.what = judged->top.what;
    ask.guard.more = judged->more;
    // Files are counted only for a deletion with a known path, and the numbers are sent only when
    // that path is a folder.
    if (judged->top.risk == "delete" && !judged->top.path.empty()) {
      agents::guard::FileCount count = agents::guard::Count(judged->top.path);
      if (count.folder) {
        ask.guard.folder = true;
        ask.guard.files = count.files;
        ask.guard.at_least = count.at_least;
      }
    }
    // The agent above the hook (the hook may run under a shell the agent started).
    const AgentProcess agent_process = AgentAbove();
    ask.pid = agent_process.pid;
    ask.start = agent_process.start;
    ask.tool = agent;
    ask.use = event ? event->use : "";
    // The wait outlasts the configured timeout by a minute: five minutes in the settings become
    // 360,000 ms here.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settings.TimeoutDuration() +
                                                                            std::chrono::minutes(1));
    const agents::guard::Answer answer = agents::guard::AskHost(dir, wait, ask);
    // Output may have nothing to say, for example for codex when the fallback is "computer"; then
    // nothing is printed.
    if (auto o = agents::guard::Output(agent, answer, input, settings)) out << *o << "\n";
    return kExitOk;
  } catch (const std::exception&) {
    // Any exception after the try begins ends here, so the agent gets the guard's prepared text
    // for an unchecked step on both streams instead of a crash.
    auto [o, e] = agents::guard::UncheckedOutput(agent);
    out << o;
    err << e;
    return kExitOk;
  }
}

}  // namespace quillmere::cmd
