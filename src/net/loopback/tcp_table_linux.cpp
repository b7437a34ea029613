#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/base/files.h"
#include "net/loopback/table.h"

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

namespace {

// The kernel's own lookup of one connection by its ends (socket diagnostics
// over netlink): the owner's user id, or nothing when no such socket exists.
base::Result<std::optional<uint32_t>> LookUp(int family, int client_port, int server_port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = uint8_t(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(uint16_t(client_port));
  ask.req.id.idiag_dport = htons(uint16_t(server_port));
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    ask.req.id.idiag_src[0] = ask.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  } else {
    // An IPv6 client reaches 127.0.0.1 at its IPv4-mapped address.
    for (auto* a : {ask.req.id.idiag_src, ask.req.id.idiag_dst}) {
      a[2] = htonl(0xffff);
      a[3] = htonl(INADDR_LOOPBACK);
    }
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket diagnostics"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "socket diagnostics"));
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, "socket diagnostics"));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int left = int(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return std::optional<uint32_t>();
      return base::Fail(base::Error::FromErrno(err, "socket diagnostics"));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      // With no such connection the kernel answers with a listener on the
      // client's port, if any: that is no client.
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      constexpr uint8_t kListening = 10;
      if (m->idiag_state == kListening || ntohs(m->id.idiag_sport) != client_port ||
          ntohs(m->id.idiag_dport) != server_port) {
        return std::optional<uint32_t>();
      }
      return std::optional<uint32_t>(m->idiag_uid);
    }
  }
  return base::Fail("socket diagnostics: an answer of no known kind");
}

}  // namespace

TcpTable ClientSockets(int client_port, int server_port) {
  // Reading the whole table walks every bucket of the kernel's connection
  // hash, some tens of milliseconds on a large machine, at every local
  // client; the lookup of the one connection takes microseconds.
  std::vector<TcpSocket> rows;
  for (int family : {AF_INET, AF_INET6}) {
    auto uid = LookUp(family, client_port, server_port);
    if (!uid) return TcpSockets();  // no socket diagnostics here: the table says
    if (*uid) {
      rows.push_back({client_port, server_port, false, **uid == ::geteuid()});
      break;
    }
  }
  return rows;
}

TcpTable ListenerSockets() { return TcpSockets(); }

}  // namespace quillmere::loopback
