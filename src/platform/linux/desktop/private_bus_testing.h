#pragma once
// For tests: a private session bus at a fixed socket, which can be stopped
// and started again.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/error.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::desktop {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& prefix = "qm-bus") : dir_(prefix) {
    address_ = "unix:path=" + (dir_ / "bus").string();
  }
  ~PrivateBus() { Stop(); }
  // Empty when it came up, else why not.
  std::string Start() {
    std::filesystem::remove(dir_ / "bus");
    const std::string address = "--address=" + address_;  // before fork: its child may not allocate
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", address.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "dbus-daemon did not start (package dbus)";
      }
      if (Listening()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "dbus-daemon made no socket";
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }
  // New connections to it.
  std::function<base::Result<std::unique_ptr<sdbus::IConnection>>()> Connector() const {
    return [a = address_]() -> base::Result<std::unique_ptr<sdbus::IConnection>> {
      try {
        return sdbus::createSessionBusConnectionWithAddress(a);
      } catch (const sdbus::Error& e) {
        return base::Fail(e.getMessage());
      }
    };
  }

 private:
  // Whether the daemon accepts connections: its socket file exists a moment before it listens.
  bool Listening() const {
    const std::string path = (dir_ / "bus").string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  base::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace quillmere::desktop
