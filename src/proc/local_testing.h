#pragma once
// For tests: whether this system's local sockets can be served (wine may
// lack Unix-domain sockets or the query of a peer's process).

#include <filesystem>
#include <string>
#include <thread>

#include "proc/local_socket.h"
#include "base/wine.h"

namespace quillmere::proc::local {

// Why a local socket can't be tested here, or "" when it can. Only wine
// ever lacks it; a real system that fails is a failure of the test.
inline std::string Lacking(const std::string& folder) {
  if (!base::UnderWine()) return "";
  const std::string path = (std::filesystem::path(folder) / "probe.sock").string();
  std::filesystem::create_directories(folder);
  auto listener = Listen(path);
  if (!listener) return "wine lacks Unix-domain sockets: " + listener.error().message();
  bool ours = false;
  std::thread server([&] {
    if (auto c = (*listener)->Accept()) ours = c->PeerIsUs();
  });
  auto conn = Dial(path, std::chrono::seconds(2));
  if (!conn) (*listener)->Close();
  server.join();
  listener->reset();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!conn) return "wine can't connect Unix-domain sockets: " + conn.error().message();
  if (!ours) return "wine can't tell a Unix-domain socket's peer process";
  return "";
}

}  // namespace quillmere::proc::local
