#include "net/direct/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quillmere::direct::batch {
namespace {

constexpr size_t kMaxSegments = 64;         // the kernel's limit for one send
constexpr size_t kMaxSegmentBytes = 65000;  // below a UDP datagram's size limit
constexpr size_t kMaxMessages = 64;

error_code Errno(int e) { return error_code(e, boost::system::system_category()); }

bool Retry(int e) { return e == EINTR; }
// Failures that say the peer or the network refused an earlier datagram:
// nothing is wrong with the socket.
bool Refused(int e) {
  return e == ECONNREFUSED || e == ECONNRESET || e == EHOSTUNREACH || e == ENETUNREACH || e == ENETRESET;
}
// Failures that mean this kernel or device lacks the way asked for.
bool Unsupported(int e) { return e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP || e == EIO || e == ENOSYS; }

// One run of segments that the kernel cuts apart: all but the last of one size.
size_t RunLength(std::span<const uint16_t> sizes) {
  const size_t seg = sizes[0];
  size_t n = 1, bytes = seg;
  while (n < sizes.size() && n < kMaxSegments && sizes[n] <= seg && bytes + sizes[n] <= kMaxSegmentBytes) {
    bytes += sizes[n];
    if (sizes[n++] < seg) break;  // a shorter one ends the run
  }
  return n;
}

// Sends with UDP_SEGMENT; nullopt when the kernel refuses the option.
std::optional<size_t> SendSegments(int fd, const udp::endpoint& to, std::span<const uint8_t> packed,
                                   std::span<const uint16_t> sizes, error_code& ec) {
  size_t sent = 0, offset = 0;
  while (sent < sizes.size()) {
    const size_t n = RunLength(sizes.subspan(sent));
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += sizes[sent + i];
    iovec iov{const_cast<uint8_t*>(packed.data() + offset), bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to.data());
    m.msg_namelen = socklen_t(to.size());
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (n > 1) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = sizes[sent];
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    ssize_t r;
    do r = ::sendmsg(fd, &m, 0);
    while (r < 0 && Retry(errno));
    if (r < 0) {
      if (n > 1 && Unsupported(errno) && sent == 0) return std::nullopt;
      if (errno != EAGAIN && errno != ENOBUFS && !Refused(errno)) ec = Errno(errno);
      return sent;
    }
    sent += n;
    offset += bytes;
  }
  return sent;
}

std::optional<size_t> SendMessages(int fd, const udp::endpoint& to, std::span<const uint8_t> packed,
                                   std::span<const uint16_t> sizes, error_code& ec) {
  size_t sent = 0, offset = 0;
  iovec iov[kMaxMessages];
  mmsghdr msgs[kMaxMessages];
  while (sent < sizes.size()) {
    const size_t n = std::min(kMaxMessages, sizes.size() - sent);
    size_t at = offset;
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<uint8_t*>(packed.data() + at), sizes[sent + i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[i].msg_hdr.msg_namelen = socklen_t(to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      at += sizes[sent + i];
    }
    int r;
    do r = ::sendmmsg(fd, msgs, unsigned(n), 0);
    while (r < 0 && Retry(errno));
    if (r < 0) {
      if (Unsupported(errno) && sent == 0) return std::nullopt;
      if (errno != EAGAIN && errno != ENOBUFS && !Refused(errno)) ec = Errno(errno);
      return sent;
    }
    for (int i = 0; i < r; ++i) offset += sizes[sent + size_t(i)];
    sent += size_t(r);
    if (size_t(r) < n) return sent;  // the send buffer is full
  }
  return sent;
}

}  // namespace

bool EnableJoining(udp::socket& s) {
  const int on = 1;
  return ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::optional<size_t> Send(udp::socket& s, const udp::endpoint& to, std::span<const uint8_t> packed,
                           std::span<const uint16_t> sizes, SendWays& ways, error_code& ec) {
  ec.clear();
  if (sizes.empty()) return 0;
  if (ways.segments) {
    if (auto n = SendSegments(s.native_handle(), to, packed, sizes, ec)) return n;
    ways.segments = false;
  }
  if (ways.messages) {
    if (auto n = SendMessages(s.native_handle(), to, packed, sizes, ec)) return n;
    ways.messages = false;
  }
  return std::nullopt;
}

bool Receive(udp::socket& s, std::span<uint8_t> buffer, size_t slot, std::vector<Piece>& got, error_code& ec) {
  ec.clear();
  const size_t n = std::min(kMaxMessages, buffer.size() / slot);
  iovec iov[kMaxMessages];
  mmsghdr msgs[kMaxMessages];
  sockaddr_storage from[kMaxMessages];
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {buffer.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int r;
  for (;;) {
    r = ::recvmmsg(s.native_handle(), msgs, unsigned(n), MSG_DONTWAIT, nullptr);
    if (r >= 0) break;
    if (Retry(errno) || Refused(errno)) continue;  // an earlier send's ICMP error: read on
    if (errno == ENOSYS) return false;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(boost::asio::error::would_block) : Errno(errno);
    return true;
  }
  for (int i = 0; i < r; ++i) {
    const msghdr& m = msgs[i].msg_hdr;
    const size_t len = msgs[i].msg_len;
    // A datagram cut short, or an empty one, is not one of ours.
    if ((m.msg_flags & MSG_TRUNC) != 0 || len == 0) continue;
    size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&m)); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        if (v > 0) seg = size_t(v);
      }
    }
    udp::endpoint ep;
    if (m.msg_namelen > ep.capacity()) continue;
    std::memcpy(ep.data(), &from[i], m.msg_namelen);
    ep.resize(m.msg_namelen);
    for (size_t at = 0; at < len; at += seg) {
      got.push_back({size_t(i) * slot + at, std::min(seg, len - at), ep});
    }
  }
  return true;
}

}  // namespace quillmere::direct::batch
