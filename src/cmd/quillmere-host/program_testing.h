#pragma once
// What the tests of the built program share: starting it on the virtual
// screen or a desktop session of its own, waiting for a child program to end
// and a free loopback port.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

struct Launch {
  // A desktop session of the program's own whose settings stay in memory;
  // otherwise the virtual screen.
  bool desktop = false;
  std::vector<std::string> env;  // NAME=value, set in the child
};

// Starts the program with the words, standard input from /dev/null and its
// output in name.out and name.err in dir (with no name, standard output and
// error are closed).
inline pid_t StartProgram(const std::filesystem::path& dir, const std::vector<std::string>& words,
                          const std::string& name, const Launch& how = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> all = {QM_PROGRAM};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    (void)!freopen("/dev/null", "r", stdin);
    if (name.empty()) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    } else if (!freopen((dir / (name + ".out")).c_str(), "w", stdout) ||
               !freopen((dir / (name + ".err")).c_str(), "w", stderr)) {
      _exit(126);
    }
    if (how.desktop) {
      unsetenv("QUILLMERE_SCREEN");
      // Nothing of the user's settings is read or written by the session.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
    } else {
      setenv("QUILLMERE_SCREEN", "virtual", 1);
    }
    for (const auto& e : how.env) putenv(strdup(e.c_str()));
    execv(QM_PROGRAM, argv.data());
    _exit(127);
  }
  return pid;
}

// Ends the host when a test stops early; its session's programs die with it.
struct Reaped {
  pid_t pid;
  ~Reaped() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

inline int FreePort() {
  auto l = wire::ListenTcp("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

}  // namespace quillmere::cmd::testing
