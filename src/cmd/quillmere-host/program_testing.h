#pragma once
// What the tests of the built program share: starting it on the virtual
// screen or a desktop session of its own, waiting for a child program to end
// and a free loopback port.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
// error are closed). Everything the child needs is made before fork: the
// child of a process with threads may not allocate.
inline pid_t StartProgram(const std::filesystem::path& dir, const std::vector<std::string>& words,
                          const std::string& name, const Launch& how = {}) {
  std::vector<std::string> all = {QM_PROGRAM};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& entry) {  // NAME=value replaces NAME's value; NAME alone unsets it
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    if (entry.find('=') != std::string::npos) env.push_back(entry);
  };
  if (how.desktop) {
    set("QUILLMERE_SCREEN");
    // Nothing of the user's settings is read or written by the session.
    set("GSETTINGS_BACKEND=memory");
    set("NO_AT_BRIDGE=1");
  } else {
    set("QUILLMERE_SCREEN=virtual");
  }
  for (const auto& e : how.env) set(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir / (name + ".out")).string(), err = (dir / (name + ".err")).string();

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (name.empty()) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    } else {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
    }
    execve(QM_PROGRAM, argv.data(), envp.data());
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
