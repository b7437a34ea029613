#include "net/direct/udp_socket.h"

#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/base/format.h"
#include "net/direct/udp_batch.h"
#include "net/wire/native_socket.h"

namespace quillmere::direct {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using wire::SystemError;

// Room for a burst of a fast path's packets.
constexpr int kSocketBuffer = 4 << 20;
// A slot of the receive buffer: the largest datagram the transport takes,
// or a run of them that the kernel joined.
constexpr size_t kSlot = 2048;
constexpr size_t kJoinedSlot = 65536;

class AsioUdpSocket final : public UdpSocket {
 public:
  AsioUdpSocket() : socket_(TransportLoop()) {}
  ~AsioUdpSocket() override { Close(); }

  base::Status Bind(bool loopback) {
    const udp::endpoint at = loopback ? udp::endpoint(asio::ip::address_v4::loopback(), 0)
                                      : udp::endpoint(asio::ip::address_v6::any(), 0);
    if (auto ec = wire::Open(socket_, at.protocol())) return base::Fail(SystemError(ec, "socket"));
    error_code ig;
    if (!loopback) socket_.set_option(asio::ip::v6_only(false), ig);
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ig);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ig);
    error_code ec;
    socket_.non_blocking(true, ec);  // SendTo and TryReceive never wait
    if (!ec) socket_.bind(at, ec);
    udp::endpoint local;
    if (!ec) local = socket_.local_endpoint(ec);
    if (ec) return base::Fail(SystemError(ec, "bind"));
    v4_ = loopback;
    port_ = local.port();
    return base::Ok();
  }

  uint16_t LocalPort() const override { return port_; }

  base::Result<udp::endpoint> To(const Endpoint& to) const {
    if (v4_) {
      if (!to.IsV4()) return base::Fail("direct: an IPv6 address on an IPv4 socket");
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &to.ip[12], 4);
      return udp::endpoint(asio::ip::address_v4(b), to.port);
    }
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), to.ip.data(), 16);
    return udp::endpoint(asio::ip::address_v6(b), to.port);
  }

  static Endpoint From(const udp::endpoint& from) {
    Endpoint e;
    const asio::ip::address a = from.address();
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      e.ip[10] = e.ip[11] = 0xff;
      std::memcpy(&e.ip[12], b.data(), 4);
    } else {
      const auto b = a.to_v6().to_bytes();
      std::memcpy(e.ip.data(), b.data(), 16);
    }
    e.port = from.port();
    return e;
  }

  base::Status SendMany(const Endpoint& to, std::span<const uint8_t> packed,
                        std::span<const uint16_t> sizes) override {
    auto ep = To(to);
    if (!ep) return base::Fail(ep.error());
    std::optional<size_t> sent;
    error_code ec;
    {
      std::lock_guard lock(mu_);
      sent = batch::Send(socket_, *ep, packed, sizes, ways_, ec);
    }
    if (ec) return base::Fail(SystemError(ec, "sendmsg"));
    if (sent) return base::Ok();
    for (uint16_t n : sizes) {
      if (auto st = SendTo(to, packed.first(n)); !st) return st;
      packed = packed.subspan(n);
    }
    return base::Ok();
  }

  base::Status ReceiveMany(std::span<uint8_t> buffer, std::vector<Received>& got) override {
    if (batching_) {
      // Joining is asked for only here: a plain read of a joined run could
      // not cut it apart again.
      if (!asked_joining_) {
        asked_joining_ = true;
        std::lock_guard lock(mu_);
        joined_ = batch::EnableJoining(socket_);
      }
      std::vector<batch::Piece>& pieces = pieces_;
      pieces.clear();
      error_code ec;
      bool batched;
      {
        std::lock_guard lock(mu_);
        batched = batch::Receive(socket_, buffer, joined_ ? kJoinedSlot : kSlot, pieces, ec);
      }
      if (batched) {
        if (ec && ec != asio::error::would_block) return base::Fail(SystemError(ec, "recvmmsg"));
        for (const auto& p : pieces) got.push_back(Received{.size = p.size, .from = From(p.from), .at = p.at});
        return base::Ok();
      }
      batching_ = false;
    }
    // One at a time, in slots of the largest datagram the transport sends.
    for (size_t at = 0; at + kSlot <= buffer.size(); at += kSlot) {
      auto one = TryReceive(buffer.subspan(at, kSlot));
      if (!one) return base::Fail(one.error());
      if (!*one) break;
      (*one)->at = at;
      got.push_back(**one);
    }
    return base::Ok();
  }

  base::Status SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override {
    auto ep = To(to);
    if (!ep) return base::Fail(ep.error());
    error_code ec;
    {
      std::lock_guard lock(mu_);
      socket_.send_to(asio::buffer(datagram.data(), datagram.size()), *ep, 0, ec);
    }
    // A full send buffer drops the datagram, as the network would.
    if (!ec || ec == asio::error::would_block || ec == asio::error::no_buffer_space) return base::Ok();
    return base::Fail(SystemError(ec, "sendto"));
  }

  base::Result<std::optional<Received>> TryReceive(std::span<uint8_t> buffer) override {
    // A datagram too large for the buffer is not one of ours: the byte past
    // the buffer tells it, or an empty read where the system cuts it short
    // without a word (Windows, through Asio). An empty datagram is none of
    // ours either.
    uint8_t past = 0;
    const std::array<asio::mutable_buffer, 2> into{asio::buffer(buffer.data(), buffer.size()), asio::buffer(&past, 1)};
    for (;;) {
      udp::endpoint from;
      error_code ec;
      size_t n;
      {
        std::lock_guard lock(mu_);
        n = socket_.receive_from(into, from, 0, ec);
      }
      if (ec == asio::error::would_block) return std::optional<Received>();
      // An ICMP error of an earlier send: nothing to read for it.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
          ec == asio::error::network_reset || ec == asio::error::message_size) {
        continue;
      }
      if (ec) return base::Fail(SystemError(ec, "recvfrom"));
      if (n == 0 || n > buffer.size()) continue;
      return std::optional<Received>(Received{.size = n, .from = From(from)});
    }
  }

  void WhenReadable(std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    socket_.async_wait(udp::socket::wait_read, [ready = std::move(ready)](const error_code&) { ready(); });
  }

  void Close() override {
    std::lock_guard lock(mu_);
    error_code ig;
    socket_.close(ig);
  }

 private:
  std::mutex mu_;  // SendTo may come from any task
  udp::socket socket_;
  bool v4_ = false;
  uint16_t port_ = 0;
  batch::SendWays ways_;      // under mu_
  bool batching_ = true;      // the reading task's own
  bool asked_joining_ = false, joined_ = false;  // the kernel joins arriving datagrams
  std::vector<batch::Piece> pieces_;
};

}  // namespace

namespace {

// The context is never destroyed: sockets may still close on it while
// statics go. Its thread ends with them, before the leak checker walks the
// threads at exit (a thread that ran the TLS library, loaded at run time,
// then has thread-local blocks it cannot read).
struct TransportThread {
  asio::io_context* io = new asio::io_context();
  asio::executor_work_guard<asio::io_context::executor_type> work{io->get_executor()};
  std::thread thread{[this] { io->run(); }};
  ~TransportThread() {
    io->stop();
    thread.join();
  }
};

}  // namespace

asio::io_context& TransportLoop() {
  static TransportThread t;
  return *t.io;
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(bool loopback) {
  auto s = std::make_unique<AsioUdpSocket>();
  if (auto st = s->Bind(loopback); !st) return base::Fail(st.error());
  return std::unique_ptr<UdpSocket>(std::move(s));
}

Endpoint Endpoint::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Endpoint e;
  e.ip[10] = e.ip[11] = 0xff;
  e.ip[12] = a;
  e.ip[13] = b;
  e.ip[14] = c;
  e.ip[15] = d;
  e.port = port;
  return e;
}

bool Endpoint::IsV4() const {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string Endpoint::AddressText() const {
  if (IsV4()) return base::Sprintf("%d.%d.%d.%d", int(ip[12]), int(ip[13]), int(ip[14]), int(ip[15]));
  // RFC 5952: the longest run (at least two) of zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", unsigned(g[i]));
  }
  return out;
}

std::string Endpoint::String() const {
  if (IsV4()) return base::Sprintf("%s:%d", AddressText(), int(port));
  return base::Sprintf("[%s]:%d", AddressText(), int(port));
}

}  // namespace quillmere::direct
