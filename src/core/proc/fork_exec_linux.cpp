#include "core/proc/fork_exec_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::proc {

tl::expected<pid_t, ForkExecFailure> ForkExec(const ForkExecPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(ForkExecFailure{ForkExecFailure::kPipe, errno});
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected(ForkExecFailure{ForkExecFailure::kFork, e});
  }
  if (pid == 0) {
    // Only system calls from here on.
    int e = 0;
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::setsid();
    // Ends with this process, as a job's members do on Windows.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fds[3];
    for (int i = 0; i < 3 && e == 0; i++) {
      const int from = plan.streams[i] == -1 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : plan.streams[i];
      // Above 2 first, so one stream's number can't be overwritten by another's.
      fds[i] = from < 0 ? -1 : ::fcntl(from, F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) e = errno;
    }
    for (int i = 0; i < 3 && e == 0; i++) {
      if (::dup2(fds[i], i) < 0) e = errno;
    }
    if (e == 0 && plan.dir != nullptr && ::chdir(plan.dir) != 0) e = errno;
    if (e == 0) {
      if (plan.envp != nullptr) {
        ::execve(plan.path, plan.argv, plan.envp);
      } else {
        ::execv(plan.path, plan.argv);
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
    return tl::unexpected(ForkExecFailure{ForkExecFailure::kExec, child_errno});
  }
  return pid;
}

}  // namespace quillmere::proc
