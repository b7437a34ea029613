#pragma once
// For tests against a real tmux server: one of the test's own on a socket in
// its folder, whose session "work" runs a stand-in agent in its pane, and a
// sessions service that finds only the agents under the test's project, at a
// pace a test need not wait long on.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sessions/actor.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/service.h"
#include "core/base/error.h"
#include "core/base/eventually_testing.h"
#include "core/base/unicode.h"

namespace quillmere::agents::sessions::testing {

// A stand-in agent for a pane (a python3 script): shows a numbered choice as Claude Code asks for a permission,
// then writes each line it reads, the answer first, to the log its argument names, and says it got it.
constexpr const char* kChoosingAgent = R"py(import sys
log = open(sys.argv[1], "a", buffering=1)
print("Do you want to make this edit to main.go?")
print("\u276f 1. Yes")
print("  2. Yes, allow all edits during this session")
print("  3. No, and tell Claude what to do differently (esc)")
sys.stdout.flush()
for line in sys.stdin:
    log.write("got:" + line)
    print("ok: " + line.strip())
    sys.stdout.flush()
)py";

// Why these tests cannot run on this machine; "" when tmux and python3 both run.
inline std::string TmuxMissing() {
  if (!sessions::RunProgram({"tmux", "-V"})) return "tmux is not installed";
  if (!sessions::RunProgram({"python3", "-c", "pass"})) return "python3 is not installed";
  return "";
}

// A private tmux server, ended with all its panes when this goes.
class TmuxServer {
 public:
  explicit TmuxServer(const std::filesystem::path& socket) : socket_(socket.string()) {}
  ~TmuxServer() { (void)Run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // One tmux command for this server (argv only, no shell); its output.
  base::Result<std::string> Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return sessions::RunProgram(args);
  }
  // The session "work", its pane of cols x rows in `cwd` (where given) running the shell command; none of the
  // user's tmux settings are read.
  base::Result<std::string> Start(const std::string& command, const std::filesystem::path& cwd = {}, int cols = 120,
                                  int rows = 30) const {
    std::vector<std::string> args = {"-f", "/dev/null", "new-session", "-d", "-s", "work",
                                     "-x", std::to_string(cols), "-y", std::to_string(rows)};
    if (!cwd.empty()) args.insert(args.end(), {"-c", cwd.string()});
    args.push_back(command);
    return Run(std::move(args));
  }
  // What the pane shows, as plain text.
  base::Result<std::string> Pane() const { return Run({"capture-pane", "-p", "-t", "=work:"}); }
  // Whether the pane shows the text within the wait.
  bool Shows(std::string_view text, base::Duration within = std::chrono::seconds(5)) const {
    return base::Eventually(
        [&] {
          auto pane = Pane();
          return pane && pane->find(text) != std::string::npos;
        },
        within);
  }
  // The process the pane runs; 0 when there is none.
  int PanePid() const {
    auto pid = Run({"display-message", "-p", "-t", "=work:", "#{pane_pid}"});
    return pid ? std::atoi(std::string(base::TrimSpace(*pid)).c_str()) : 0;
  }
  // Types the text into the pane as it is, then Return.
  bool Type(const std::string& text) const {
    return Run({"send-keys", "-t", "=work:", "-l", text}) && Run({"send-keys", "-t", "=work:", "Enter"});
  }
  const std::string& socket() const { return socket_; }

 private:
  const std::string socket_;
};

// The pace of a test's sessions service: its scans come quickly.
inline sessions::Pace QuickPace() {
  using namespace std::chrono_literals;
  sessions::Pace pace;
  pace.scan = 200ms;
  pace.refresh = 100ms;
  pace.flush = 50ms;
  return pace;
}

// A sessions service over this machine's processes that finds only the agents working in `project` (whatever else
// runs here), their folders under `home` and their hooks' files in `hooks`.
inline std::shared_ptr<sessions::Service> ServiceIn(const std::filesystem::path& project,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& hooks,
                                                    std::shared_ptr<sessions::Actor> actor,
                                                    sessions::Pace pace = QuickPace(),
                                                    sessions::Service::WindowSource windows = nullptr) {
  auto engine = std::make_unique<sessions::Engine>("/proc", home.string(), hooks.string());
  engine->only_in = project.string();
  return std::make_shared<sessions::Service>(std::move(windows), std::make_shared<TableCache>(), std::move(engine),
                                             std::move(actor), pace);
}

}  // namespace quillmere::agents::sessions::testing
