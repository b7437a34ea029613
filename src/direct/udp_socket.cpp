#include "direct/udp_socket.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/format.h"
#include "wire/native_socket.h"

namespace quillmere::direct {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using wire::socket_internal::SystemError;

// Room for a burst of a fast path's packets.
constexpr int kSocketBuffer = 4 << 20;

// The socket on a private io_context: it is the one socket of the transport's
// task, which drives the context itself inside Wait.
class AsioUdpSocket final : public UdpSocket {
 public:
  AsioUdpSocket() : socket_(io_), timer_(io_) {}
  ~AsioUdpSocket() override { Close(); }

  base::Status Bind(bool loopback) {
    const udp::endpoint at = loopback ? udp::endpoint(asio::ip::address_v4::loopback(), 0)
                                      : udp::endpoint(asio::ip::address_v6::any(), 0);
    if (auto ec = wire::socket_internal::Open(socket_, at.protocol())) return base::Fail(SystemError(ec, "socket"));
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

  base::Status SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override {
    udp::endpoint ep;
    if (v4_) {
      if (!to.IsV4()) return base::Fail("direct: an IPv6 address on an IPv4 socket");
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &to.ip[12], 4);
      ep = udp::endpoint(asio::ip::address_v4(b), to.port);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), to.ip.data(), 16);
      ep = udp::endpoint(asio::ip::address_v6(b), to.port);
    }
    error_code ec;
    {
      std::lock_guard lock(mu_);
      socket_.send_to(asio::buffer(datagram.data(), datagram.size()), ep, 0, ec);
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
      Received r;
      r.size = n;
      const asio::ip::address a = from.address();
      if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        r.from.ip[10] = r.from.ip[11] = 0xff;
        std::memcpy(&r.from.ip[12], b.data(), 4);
      } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(r.from.ip.data(), b.data(), 16);
      }
      r.from.port = from.port();
      return std::optional<Received>(r);
    }
  }

  // The handlers run only inside Wait, on the task's thread.
  void Wait(int64_t timeout_ns) override {
    if (woken_.exchange(false) || timeout_ns == 0) return;
    {
      std::lock_guard lock(mu_);
      if (!watching_) {
        watching_ = true;
        socket_.async_wait(udp::socket::wait_read, [this](const error_code&) {
          watching_ = false;
          readable_ = true;
        });
      }
    }
    timed_out_ = false;
    if (timeout_ns > 0) {
      const uint64_t armed = ++timer_gen_;
      timer_.expires_after(std::chrono::nanoseconds(timeout_ns));
      timer_.async_wait([this, armed](const error_code& ec) {
        if (!ec && armed == timer_gen_) timed_out_ = true;
      });
    }
    io_.restart();
    while (!readable_ && !timed_out_ && !woken_.exchange(false)) io_.run_one();
    readable_ = false;
    ++timer_gen_;  // a timer still to fire belongs to this call only
  }

  void Wake() override {
    if (!woken_.exchange(true)) asio::post(io_, [] {});
  }

  void Close() override {
    std::lock_guard lock(mu_);
    error_code ig;
    socket_.close(ig);
  }

 private:
  asio::io_context io_;
  std::mutex mu_;  // SendTo may come from any task
  udp::socket socket_;
  asio::steady_timer timer_;
  bool v4_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> woken_{false};
  bool watching_ = false, readable_ = false, timed_out_ = false;
  uint64_t timer_gen_ = 0;
};

}  // namespace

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
