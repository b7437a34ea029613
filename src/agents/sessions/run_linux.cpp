#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agents/sessions/actor.h"
#include "proc/run.h"

namespace quillmere::agents::sessions {

base::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error("no program"));
  const char* path = std::getenv("PATH");
  proc::Command command;
  // Where PATH is not set, the folders the system's own search would take.
  command.program = proc::FindOnPath(argv[0], path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  if (command.program.empty()) return base::Fail(base::Error(argv[0] + ": " + std::strerror(ENOENT)));
  command.args = argv;
  proc::RunLimits limits;
  limits.errors = true;
  auto ran = proc::RunCapture(base::Context::Background(), std::move(command), limits);
  if (!ran) return base::Fail(ran.error());
  if (ran->status != 0) {
    std::string line = ran->out.substr(0, ran->out.find('\n'));
    return base::Fail(base::Error(line.empty() ? argv[0] + " failed" : line));
  }
  return std::move(ran->out);
}

}  // namespace quillmere::agents::sessions
