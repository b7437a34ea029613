#pragma once
// For tests: whether this system's local sockets can be served (wine may
// lack Unix-domain sockets or the query of a peer's process).

#include <filesystem>
#include <future>
#include <string>

#include "core/base/path_text.h"
#include "core/proc/local_socket.h"
#include "core/base/wine.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace quillmere::proc::local {

// Why a local socket can't be tested here, or "" when it can. Only wine
// ever lacks it; a real system that fails is a failure of the test.
inline std::string Lacking(const std::filesystem::path& folder) {
  if (!base::UnderWine()) return "";
  const std::filesystem::path probe = folder / "probe.sock";
  const std::string path = base::PathText(probe);
  std::filesystem::create_directories(folder);
  std::promise<bool> ours;
  auto server = Server::Listen(
      base::Loop::Shared(), path, [&](std::shared_ptr<Stream>) { ours.set_value(true); },
      [&] { ours.set_value(false); });
  if (!server) return "wine lacks Unix-domain sockets: " + server.error().message();
  auto conn = Dial(path, std::chrono::seconds(2));
  auto answered = ours.get_future();
  const bool peer = conn && answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready && answered.get();
  (*server)->Close();
  server->reset();
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  if (!conn) return "wine can't connect Unix-domain sockets: " + conn.error().message();
  if (!peer) return "wine can't tell a Unix-domain socket's peer process";
  return "";
}

#ifndef _WIN32
// Sends `request` to the socket at `path` from a child running as `uid` (and
// group nobody unless uid is 0), and says how it went: 0 the socket closed (or
// refused the bytes) without an answer, 1 an answer came, 2 no connection, 3
// the user could not be taken. The child only makes system calls, as a child
// of a process with threads may not allocate.
inline int AskAs(uid_t uid, const std::string& path, const std::string& request) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return 2;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && (::setgid(65534) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    // A peer that is refused may be closed before the request is all written.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) ::_exit(0);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace quillmere::proc::local
