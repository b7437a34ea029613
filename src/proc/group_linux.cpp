#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "proc/proc.h"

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
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
  std::vector<char*> envp;
  if (command.env) {
    for (const std::string& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const NativeHandle streams[3] = {command.in, command.out, command.err};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Error::FromErrno(e, "fork/exec", command.program));
  }
  if (pid == 0) {
    int e = 0;
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::setsid();
    // Ends with the host, as the job does on Windows.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fds[3];
    for (int i = 0; i < 3 && e == 0; i++) {
      const int from = streams[i] == kNullDevice ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : int(streams[i]);
      // Above 2 first, so one stream's number can't be overwritten by another's.
      fds[i] = from < 0 ? -1 : ::fcntl(from, F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) e = errno;
    }
    for (int i = 0; i < 3 && e == 0; i++) {
      if (::dup2(fds[i], i) < 0) e = errno;
    }
    if (e == 0 && dir != nullptr && ::chdir(dir) != 0) e = errno;
    if (e == 0) {
      if (command.env) {
        ::execve(command.program.c_str(), argv.data(), envp.data());
      } else {
        ::execv(command.program.c_str(), argv.data());
      }
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof child_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::Error::FromErrno(child_errno, "fork/exec", command.program));
  }
  auto state = std::make_unique<Group::State>();
  state->pid = pid;
  return Group(std::move(state));
}

}  // namespace quillmere::proc
