#pragma once
// What the tests of the built program share: starting it, waiting for a
// child program to end and a free loopback port.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// Starts the program with the words, its standard output and error going to
// name.out and name.err in dir, on the virtual screen.
inline pid_t Start(const std::filesystem::path& dir, const std::vector<std::string>& words, const std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> all = {QM_PROGRAM};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (!freopen((dir / (name + ".out")).c_str(), "w", stdout) || !freopen((dir / (name + ".err")).c_str(), "w", stderr))
      _exit(126);
    setenv("QUILLMERE_SCREEN", "virtual", 1);
    execv(QM_PROGRAM, argv.data());
    _exit(127);
  }
  return pid;
}

inline int FreePort() {
  auto l = wire::ListenTcp("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

}  // namespace quillmere::cmd::testing
