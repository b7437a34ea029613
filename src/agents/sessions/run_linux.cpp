/*
 * Finds a program, runs it to its end and answers its output, or an error when it can't be found
 * or run or exits with a status other than 0.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agents/sessions/actor.h"
#include "core/proc/run.h"

namespace quillmere::agents::sessions {

base::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error("no program"));
  proc::Command command;
  command.program = proc::FindProgram(argv[0]);
  if (command.program.empty()) return base::Fail(base::Error(argv[0] + ": " + std::strerror(ENOENT)));
  command.args = argv;
  proc::RunLimits limits;
  limits.errors = true;
  auto ran = proc::RunCapture(base::Context::Background(), std::move(command), limits);
  if (!ran) return base::Fail(ran.error());
  if (ran->status != 0) {
    // The first line of the output becomes the error; without a newline, find gives npos and the
    // whole output is used.
    std::string line = ran->out.substr(0, ran->out.find('\n'));
    return base::Fail(base::Error(line.empty() ? argv[0] + " failed" : line));
  }
  return std::move(ran->out);
}

}  // namespace quillmere::agents::sessions
