#include <unistd.h>

#include "base/files.h"
#include "loopback/table.h"

namespace quillmere::loopback {

TcpTable TcpSockets() {
  auto v4 = base::ReadFile("/proc/net/tcp");
  if (!v4) return base::Fail(v4.error());
  const uint32_t uid = ::geteuid();
  std::vector<TcpSocket> rows = ParseProcNetTcp(*v4, uid);
  // Clients with IPv6 sockets reach 127.0.0.1 through IPv4-mapped addresses;
  // a system without IPv6 has no such file.
  if (auto v6 = base::ReadFile("/proc/net/tcp6")) {
    for (const TcpSocket& s : ParseProcNetTcp(*v6, uid)) rows.push_back(s);
  }
  return rows;
}

}  // namespace quillmere::loopback
