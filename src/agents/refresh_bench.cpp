// One full refresh of the agent features: the process table read from a proc
// folder, every terminal window's tabs matched to agents, and the transcripts
// of those agents found and read by the watcher. The fixture has terminal
// windows of a shell and an agent each, background processes to make up the
// count, and one Claude transcript per agent.

#include <benchmark/benchmark.h>

#include "agents/activity/watcher.h"
#include "agents/fixture_testing.h"
#include "core/base/path_text.h"
#include "agents/tabs.h"

namespace quillmere::agents {
namespace {

namespace fs = std::filesystem;
using testing::AddProc;
using testing::Dev;

constexpr int kAgents = 200;

struct Fixture {
  explicit Fixture(int processes) {
    const fs::path root = dir.path() / "proc";
    claude = dir.path() / "home" / ".claude";
    AddProc(root, {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
    int pid = 100;
    for (int i = 0; i < kAgents; ++i) {
      const int window = pid++, shell = pid++, agent = pid++;
      const uint64_t tty = Dev(136, static_cast<uint64_t>(i));
      const fs::path project = dir.path() / "src" / base::PathFromText("project-" + std::to_string(i));
      fs::create_directories(project);
      const std::string folder = base::PathText(project);
      AddProc(root, {window, 1, window, 0, -1, "kitty", {"kitty"}, "/usr/bin/kitty", folder});
      AddProc(root, {shell, window, shell, tty, agent, "bash", {"bash"}, "/usr/bin/bash", folder});
      AddProc(root, {agent, shell, agent, tty, agent, "claude", {"claude", "--resume"}, "/opt/claude/claude", folder});
      windows.push_back(window);
      const std::string session = "sess-" + std::to_string(i);
      std::string lines;
      for (int l = 0; l < 20; ++l) {
        lines += R"({"type":"assistant","timestamp":"2025-03-01T10:00:02Z","message":{"content":[{"type":"tool_use","id":"t)" +
                 std::to_string(l) + R"(","name":"Read","input":{"file_path":")" + folder + "/f" + std::to_string(l) +
                 R"(.go"}}],"stop_reason":"tool_use"}})" + "\n";
      }
      testing::WriteText(claude / "projects" / base::PathFromText(agents::activity::ProjectFolder(folder)) /
                             base::PathFromText(session + ".jsonl"),
                         lines);
      sessions[agent] = session;
    }
    while (pid < 100 + processes) {
      AddProc(root, {pid, 1, pid, 0, -1, "worker", {"/usr/lib/worker", "--serve"}, "/usr/lib/worker", ""});
      ++pid;
    }
    root_path = base::PathText(root);
  }

  testing::TempDir dir;
  std::string root_path;
  fs::path claude;
  std::vector<int> windows;
  std::map<int, std::string> sessions;
};

// Table, tabs of every window, targets for the agents found, one watcher check.
void Refresh(Fixture& f, const Detector& detector, agents::activity::Watcher& watcher) {
  TableCache tables(f.root_path);
  auto table = tables.Recent(std::chrono::seconds(0));
  std::vector<agents::activity::Target> targets;
  for (int w : f.windows) {
    auto [looked, tabs] = detector.Tabs(w, true, *table);
    for (const auto& tab : tabs) {
      if (tab.tool == nullptr) continue;
      agents::activity::Target t;
      t.id = std::to_string(tab.pid) + "-1";
      t.tool = tab.tool->id;
      t.dir = tab.directory;
      t.session_id = f.sessions[tab.pid];
      targets.push_back(std::move(t));
    }
  }
  watcher.Check(targets, std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
  benchmark::DoNotOptimize(watcher.Last());
}

// The first refresh of a watcher: every transcript is found and read.
void BM_RefreshFirst(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const Detector detector(ProcProbe(f.root_path));
  for (auto _ : state) {
    agents::activity::Watcher watcher(base::PathText(f.claude), "");
    Refresh(f, detector, watcher);
  }
  state.SetComplexityN(state.range(0));
}

// Later refreshes: the transcripts are followed and nothing was added.
void BM_RefreshSteady(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const Detector detector(ProcProbe(f.root_path));
  agents::activity::Watcher watcher(base::PathText(f.claude), "");
  Refresh(f, detector, watcher);
  for (auto _ : state) Refresh(f, detector, watcher);
  state.SetComplexityN(state.range(0));
}

// The process table alone.
void BM_ReadTable(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ReadTable(f.root_path));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ReadTable)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RefreshFirst)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RefreshSteady)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace quillmere::agents
