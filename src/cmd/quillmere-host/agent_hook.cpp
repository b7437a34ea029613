#include "cmd/quillmere-host/agent_hook.h"

#include <exception>
#include <filesystem>
#include <future>
#include <istream>
#include <ostream>
#include <thread>

#include "agents/guard/env.h"
#include "agents/guard/guard.h"
#include "agents/guard/hook.h"
#include "agents/guard/settings.h"
#include "base/json.h"

namespace quillmere::cmd {
namespace {

constexpr size_t kMostEvent = 64 << 20;
constexpr auto kEventWait = std::chrono::seconds(10);

// The whole input within the wait, or nothing (too late, too large, failed).
// A reader that is late is left behind: the process ends soon after.
std::optional<std::string> ReadEvent(std::istream& in) {
  auto got = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = got->get_future();
  std::thread([&in, got] {
    std::string data;
    char buf[65536];
    while (data.size() <= kMostEvent && in.read(buf, sizeof buf).gcount() > 0) data.append(buf, in.gcount());
    const bool good = !in.bad() && data.size() <= kMostEvent;
    got->set_value(good ? std::optional<std::string>(std::move(data)) : std::nullopt);
  }).detach();
  if (future.wait_for(kEventWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

struct Event {
  std::string cwd, tool, input, use;
};

std::optional<Event> Decode(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Event e;
  for (auto [key, out] : {std::pair{"cwd", &e.cwd}, std::pair{"tool_name", &e.tool}, std::pair{"tool_use_id", &e.use}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j->find("tool_input"); it != j->end()) e.input = base::WriteJson(*it, base::kJsonPhone);
  return e;
}

}  // namespace

int AgentHook(const Invocation& inv) {
  if (inv.args.empty() || inv.args[0] != "--guard") {
    inv.err << "agent-hook: only the guard's hook (--guard <agent>) is served\n";
    return kExitUsage;
  }
  // Words after the agent are ignored: a Windows shell hands the hook line's
  // marker (" # quillmere-guard") on as words.
  const std::string agent = inv.args.size() > 1 ? inv.args[1] : "claude-code";
  return RunGuard(inv.flags.dir, agent, inv.in, inv.out, inv.err);
}

int RunGuard(const std::string& dir, const std::string& agent, std::istream& in, std::ostream& out,
             std::ostream& err) {
  try {
    const guard::Settings settings = guard::Settings::Load(dir);
    if (!settings.on) return kExitOk;
    std::optional<Event> event;
    if (auto text = ReadEvent(in)) event = Decode(*text);
    const bool judgeable = event && !event->tool.empty();

    std::string cwd = event && std::filesystem::path(event->cwd).is_absolute() ? event->cwd : "";
    if (cwd.empty()) {
      std::error_code ec;
      cwd = std::filesystem::current_path(ec).string();
    }
    // Where the session started names the project; without its transcript
    // the working folder stands in (Codex then has none).
    const std::string start = agent == "codex" ? "" : cwd;
    const guard::Env env = guard::Guarding(guard::ThisEnv(cwd, start), dir);
    std::string project = !env.project.empty() ? env.project : !start.empty() ? start : env.cwd;

    std::optional<guard::Result> judged;
    if (judgeable) judged = guard::Classify(event->tool, event->input, env);
    if (!judged && (!judgeable || start.empty())) {
      guard::Result unknown;
      unknown.top = guard::Finding{"unknown", "", ""};
      unknown.all = {unknown.top};
      judged = unknown;
    }
    if (!judged) return kExitOk;

    const std::string input = event ? event->input : "";
    if (settings.Allowed(project, judged->all)) {
      if (auto o = guard::AllowOutput(agent, input, guard::kReasonForGood)) out << *o << "\n";
      return kExitOk;
    }
    guard::Ask ask;
    ask.command = event ? guard::CommandOf(event->tool, event->input) : "";
    ask.dir = project;
    ask.guard.risk = judged->top.risk;
    ask.guard.what = judged->top.what;
    ask.guard.more = judged->more;
    if (judged->top.risk == "delete" && !judged->top.path.empty()) {
      guard::FileCount count = guard::Count(judged->top.path);
      if (count.folder) {
        ask.guard.folder = true;
        ask.guard.files = count.files;
        ask.guard.at_least = count.at_least;
      }
    }
    const platform::ParentProcess parent = platform::Parent();
    ask.pid = parent.pid;
    ask.start = parent.start;
    ask.tool = agent;
    ask.use = event ? event->use : "";
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settings.TimeoutDuration() +
                                                                            std::chrono::minutes(1));
    const guard::Answer answer = guard::AskHost(dir, wait, ask);
    if (auto o = guard::Output(agent, answer, input, settings)) out << *o << "\n";
    return kExitOk;
  } catch (const std::exception&) {
    auto [o, e] = guard::UncheckedOutput(agent);
    out << o;
    err << e;
    return kExitOk;
  }
}

}  // namespace quillmere::cmd
