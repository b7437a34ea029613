#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/base/format.h"
#include "core/proc/fork_exec_linux.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

struct Group::State {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;  // under mu; after it the id may belong to another process
};

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&& other) noexcept {
  if (this != &other) {
    Group old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Group::~Group() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    Kill();
    (void)Wait();
  }
}

int Group::Pid() const { return state_ ? state_->pid : 0; }

void Group::Kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // The session's id stays the leader's while any member lives, so the group
  // can still be ended after the leader was waited for.
  ::killpg(state_->pid, SIGKILL);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

base::Result<int> Group::Wait() {
  if (!state_) return base::Fail("the program was never started");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::Error::FromErrno(errno, "wait"));
  std::lock_guard lock(state_->mu);
  state_->reaped = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

base::Result<Group> StartGroup(const Command& command) {
  if (command.program.empty()) return base::Fail("no program to start");
  // Everything the child needs is made before fork: after it only system calls.
  std::vector<char*> argv;
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(command.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const std::string& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  ForkExecPlan plan;
  plan.path = command.program.c_str();
  plan.argv = argv.data();
  plan.envp = command.env ? envp.data() : nullptr;
  const NativeHandle streams[3] = {command.in, command.out, command.err};
  static_assert(kNullDevice == -1, "a null device is ForkExec's -1");
  for (int i = 0; i < 3; i++) plan.streams[i] = int(streams[i]);
  plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
  const auto pid = ForkExec(plan);
  if (!pid) {
    const ForkExecFailure f = pid.error();
    if (f.step == ForkExecFailure::kPipe) return base::Fail(base::Error::FromErrno(f.error, "pipe"));
    return base::Fail(base::Error::FromErrno(f.error, "fork/exec", command.program));
  }
  auto state = std::make_unique<Group::State>();
  state->pid = *pid;
  return Group(std::move(state));
}

}  // namespace quillmere::proc
