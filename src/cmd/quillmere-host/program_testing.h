#pragma once
// What the tests of the built program share: waiting for a child program to
// end and a free loopback port.

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "wire/socket.h"

namespace quillmere::cmd::testing {

// The program's exit status; -1 when a signal ended it, -2 when it was still
// running after `within` (it is then killed).
inline int Wait(pid_t pid, base::Duration within) {
  const auto until = base::Clock::now() + within;
  int status = 0;
  while (base::Clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

inline int FreePort() {
  auto l = wire::ListenTcp("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

}  // namespace quillmere::cmd::testing
