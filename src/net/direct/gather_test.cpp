#include "net/direct/gather.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <mutex>
#include <optional>
#include <thread>

#include "net/direct/path.h"
#include "net/stun/stun.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) { return Endpoint::V4(a, b, c, d, port); }
Endpoint V6(const char* text, uint16_t port = 0) {
  auto e = ParseAddress(text).value();
  e.port = port;
  return e;
}
std::vector<std::string> Texts(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.String());
  return out;
}
std::vector<std::string> Texts(const std::vector<Endpoint>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.AddressText());
  return out;
}

TEST(Gather, NatKind) {
  const Endpoint s1 = V4(198, 51, 100, 1, 3478), s2 = V4(198, 51, 100, 1, 53), s6 = V6("2001:db8::9", 3478);
  struct Case {
    const char* name;
    std::vector<StunAnswer> answers;
    const char* want;
  } cases[] = {
      {"none", {}, "unknown"},
      {"one per family", {{s1, V4(203, 0, 113, 5, 4000)}, {s6, V6("2001:db8::5", 4000)}}, "unknown"},
      {"agree", {{s1, V4(203, 0, 113, 5, 4000)}, {s2, V4(203, 0, 113, 5, 4000)}}, "easy"},
      {"ports differ", {{s1, V4(203, 0, 113, 5, 4000)}, {s2, V4(203, 0, 113, 5, 4001)}}, "hard"},
      {"v4 agrees, v6 differs",
       {{s1, V4(203, 0, 113, 5, 4000)}, {s2, V4(203, 0, 113, 5, 4000)}, {s6, V6("2001:db8::5", 1)},
        {s6, V6("2001:db8::6", 1)}},
       "hard"},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeNat(c.answers), c.want) << c.name;
}

TEST(Gather, Candidates) {
  const Endpoint server = V4(198, 51, 100, 1, 3478);
  // An answer that is this side's own address and port: no NAT, a "host" candidate placed first.
  auto cs = MakeCandidates({V4(192, 0, 2, 7), V4(10, 0, 0, 2)}, 5000,
                           {{server, V4(192, 0, 2, 7, 5000)}, {server, V4(127, 0, 0, 1, 5000)}});
  EXPECT_EQ(Texts(cs), (std::vector<std::string>{"192.0.2.7:5000 host", "10.0.0.2:5000 host"}));
  cs = MakeCandidates({V4(10, 0, 0, 2)}, 5000, {{server, V4(203, 0, 113, 5, 6000)}});
  EXPECT_EQ(Texts(cs), (std::vector<std::string>{"203.0.113.5:6000 srflx", "10.0.0.2:5000 host"}));

  // 13 IPv4 candidates, then IPv6 ones: the 12th place goes to the first IPv6 one.
  std::vector<StunAnswer> answers;
  for (uint8_t i = 0; i < 3; ++i) answers.push_back({server, V4(203, 0, 113, i + 1, 6000)});
  std::vector<Endpoint> own;
  for (uint8_t i = 0; i < 10; ++i) own.push_back(V4(10, 0, 0, i + 1));
  own.push_back(V6("2001:db8::1"));
  own.push_back(V6("2001:db8::2"));
  cs = MakeCandidates(own, 5000, answers);
  ASSERT_EQ(cs.size(), 12u);
  EXPECT_EQ(cs[10].String(), "10.0.0.8:5000 host");
  EXPECT_EQ(cs[11].String(), "[2001:db8::1]:5000 host");
}

TEST(Gather, OwnAddresses) {
  const Endpoint any{};
  std::vector<netif::Interface> itfs = {
      {"lo", true, true, {"127.0.0.1", "::1"}},
      {"eth0", true, false, {"192.0.2.7", "fe80::1%eth0", "2001:db8::7", "169.254.3.3"}},
      {"down0", false, false, {"192.0.2.99"}},
      {"wg0", true, false, {"10.8.0.2", "192.0.2.7"}},
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Endpoint>> given;
    Endpoint socket;
    std::optional<std::vector<netif::Interface>> interfaces;
    std::vector<std::string> want;
  } cases[] = {
      {"interfaces", std::nullopt, any, itfs, {"192.0.2.7", "10.8.0.2", "2001:db8::7"}},
      {"an IPv4 socket offers IPv4 only", std::nullopt, V4(0, 0, 0, 0), itfs, {"192.0.2.7", "10.8.0.2"}},
      {"a socket on one address offers it alone", std::nullopt, V4(192, 0, 2, 44), itfs, {"192.0.2.44"}},
      {"given", std::vector{V6("2001:db8::1"), V4(192, 0, 2, 1), V4(127, 0, 0, 1), V4(192, 0, 2, 1)}, any, itfs,
       {"192.0.2.1", "2001:db8::1"}},
      {"no list", std::nullopt, any, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logged;
    EXPECT_EQ(Texts(HostAddrs(c.given, c.socket, c.interfaces, [&](std::string_view l) { logged.emplace_back(l); })),
              c.want)
        << c.name;
    if (!c.interfaces && !c.given) {
      EXPECT_EQ(logged.size(), 1u);
    }
  }
}

TEST(Gather, RoundSettles) {
  const auto t0 = base::Clock::now();
  const auto a4 = V4(198, 51, 100, 1, 3478), b4 = V4(198, 51, 100, 2, 3478), a6 = V6("2001:db8::9", 3478);
  {  // a silent server is waited for 250 ms after the first answer of its family
    StunRound r({a4, b4}, 250ms);
    EXPECT_FALSE(r.Settled(t0));
    r.Answered(0, t0);
    EXPECT_FALSE(r.Settled(t0 + 249ms));
    EXPECT_EQ(r.NextGrace(t0 + 100ms), t0 + 250ms);
    EXPECT_TRUE(r.Settled(t0 + 250ms));
  }
  {  // a family that stays silent: 250 ms after the other one is complete
    StunRound r({a4, a6}, 250ms);
    r.Answered(0, t0 + 10ms);
    EXPECT_FALSE(r.Settled(t0 + 259ms));
    EXPECT_TRUE(r.Settled(t0 + 260ms));
  }
  {  // an unreachable server counts as done; every server done settles at once
    StunRound r({a4, b4}, 250ms);
    r.Unreachable(1, t0);
    EXPECT_FALSE(r.Settled(t0 + 10s));  // no answer, no deadline: only the round's wait ends it
    r.Answered(0, t0);
    EXPECT_TRUE(r.Settled(t0));
  }
}

// A STUN server of the tests' own on 127.0.0.1: the script answers each
// request with the datagrams to send back.
class ScriptedStun {
 public:
  using Script = std::function<std::vector<base::Bytes>(const stun::Message& request, int nth)>;
  explicit ScriptedStun(Script script) : script_(std::move(script)), socket_(io_), other_(io_) {
    const asio::ip::udp::endpoint at(asio::ip::address_v4::loopback(), 0);
    socket_.open(at.protocol());
    socket_.bind(at);
    other_.open(at.protocol());
    other_.bind(at);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedStun() {
    stop_ = true;
    boost::system::error_code ig;
    socket_.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ig);
    thread_.join();
  }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  // Datagrams the script gives with this first byte go from another socket.
  static constexpr uint8_t kFromElsewhere = 0xEE;

 private:
  void Loop() {
    uint8_t buf[1500];
    int nth = 0;
    while (!stop_) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop_) continue;
      auto m = stun::Parse(std::span(buf, n));
      if (!m) continue;
      for (auto& out : script_(*m, nth++)) {
        if (!out.empty() && out[0] == kFromElsewhere) {
          other_.send_to(asio::buffer(out.data() + 1, out.size() - 1), from, 0, ec);
        } else {
          socket_.send_to(asio::buffer(out), from, 0, ec);
        }
      }
    }
  }
  Script script_;
  asio::io_context io_;
  asio::ip::udp::socket socket_, other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

stun::Mapped Mapped4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  stun::Mapped m;
  m.v4 = true;
  m.ip[10] = m.ip[11] = 0xFF;
  m.ip[12] = a, m.ip[13] = b, m.ip[14] = c, m.ip[15] = d;
  m.port = port;
  return m;
}

base::Bytes Answer(const stun::TxID& id, const stun::Mapped& at) {
  const stun::Attribute a{stun::kXorMappedAddress, stun::AddressValue(at, true, id)};
  return stun::Finish(stun::kBindingSuccess, id, std::vector{a});
}

struct Gathered {
  base::Result<std::string> desc;
  std::vector<std::string> log;
  base::Duration took{};
};

Gathered GatherWith(std::vector<std::string> servers, Timing timing = {}) {
  Gathered g;
  auto log = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  Options o;
  o.role = kClient;
  o.timing = timing;
  o.timing.loopback = true;
  o.local_addrs = std::vector{V4(10, 0, 0, 2)};
  o.stun = std::move(servers);
  o.logf = [log](std::string_view l) {
    std::lock_guard lock(log->first);
    log->second.emplace_back(l);
  };
  auto p = Path::Open(std::move(o)).value();
  const auto start = base::Clock::now();
  g.desc = p->Gather(base::Context::Background());
  g.took = base::Clock::now() - start;
  EXPECT_EQ(p->Gather(base::Context::Background()).error().message(), "direct: already gathered");
  (void)p->Close();
  std::lock_guard lock(log->first);
  g.log = log->second;
  return g;
}

bool Logged(const Gathered& g, std::string_view part) {
  for (const auto& l : g.log) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Gather, AScriptedServer) {
  // Two servers agree on what they saw: "easy", and the candidate comes first.
  ScriptedStun a([](const stun::Message& m, int) { return std::vector<base::Bytes>{Answer(m.id, Mapped4(203, 0, 113, 5, 6000))}; });
  ScriptedStun b([](const stun::Message& m, int) {
    // From another address than the one asked: still this server's answer.
    base::Bytes out = Answer(m.id, Mapped4(203, 0, 113, 5, 6000));
    out.insert(out.begin(), ScriptedStun::kFromElsewhere);
    return std::vector<base::Bytes>{out};
  });
  auto g = GatherWith({a.Entry(), b.Entry()});
  ASSERT_TRUE(g.desc) << g.desc.error().message();
  auto d = ParseDescription(base::AsBytes(*g.desc)).value();
  EXPECT_EQ(d.nat, "easy");
  ASSERT_EQ(d.cands.size(), 2u);
  EXPECT_EQ(d.cands[0].String(), "203.0.113.5:6000 srflx");
  EXPECT_EQ(d.cands[1].kind, "host");
  EXPECT_TRUE(Logged(g, "direct: client gathered 2 candidates (2 STUN answers, nat easy) in ")) << g.log[0];
  EXPECT_TRUE(Logged(g, "direct: STUN answered over IPv4 (port "));
}

TEST(Gather, MalformedAnswersAreDropped) {
  // Every bad answer first, the good one on the third request (the resends).
  ScriptedStun bad([](const stun::Message& m, int nth) {
    base::Bytes bad_fp = Answer(m.id, Mapped4(203, 0, 113, 9, 1));
    bad_fp.back() ^= 1;
    stun::TxID other = m.id;
    other[0] ^= 1;
    const stun::Attribute x{stun::kXorMappedAddress, stun::AddressValue(Mapped4(203, 0, 113, 9, 1), true, m.id)};
    base::Bytes punch = {'*', 'Q', 'M', 'P', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<base::Bytes> out = {
        bad_fp,
        Answer(other, Mapped4(203, 0, 113, 9, 1)),  // an unknown transaction
        stun::Finish(0x0111, m.id, std::vector{x}),  // an error response
        stun::Finish(stun::kBindingSuccess, m.id, {}),  // no address
        base::Bytes(20, 0),
        punch,
    };
    if (nth >= 1) out.push_back(Answer(m.id, Mapped4(203, 0, 113, 6, 7000)));
    if (nth >= 1) out.push_back(Answer(m.id, Mapped4(203, 0, 113, 7, 7000)));  // a second answer is ignored
    return out;
  });
  Timing t;
  t.stun_resend = 20ms;
  auto g = GatherWith({bad.Entry()}, t);
  ASSERT_TRUE(g.desc);
  auto d = ParseDescription(base::AsBytes(*g.desc)).value();
  EXPECT_EQ(d.nat, "unknown");
  ASSERT_EQ(d.cands.size(), 2u);
  EXPECT_EQ(d.cands[0].String(), "203.0.113.6:7000 srflx");
  EXPECT_TRUE(Logged(g, "(1 STUN answers, nat unknown)"));
}

TEST(Gather, BadEntriesAndSilentServers) {
  ScriptedStun good([](const stun::Message& m, int) { return std::vector<base::Bytes>{Answer(m.id, Mapped4(203, 0, 113, 5, 6000))}; });
  ScriptedStun silent([](const stun::Message&, int) { return std::vector<base::Bytes>{}; });
  Timing t;
  t.stun_grace = 100ms;
  t.stun_wait = 5s;
  t.resolve = 300ms;
  auto g = GatherWith({"127.0.0.1:70000", "no-such-stun.invalid:3478", good.Entry(), silent.Entry()}, t);
  ASSERT_TRUE(g.desc);
  EXPECT_TRUE(Logged(g, "direct: bad STUN server \"127.0.0.1:70000\""));
  EXPECT_TRUE(Logged(g, "direct: can't look up the STUN server \"no-such-stun.invalid\""));
  EXPECT_TRUE(Logged(g, "(1 STUN answers, nat unknown)"));
  // The silent server holds the round one grace after the first answer, not the whole wait.
  EXPECT_LT(g.took, 2s);
  // With nobody answering, the round runs its whole wait; the description still goes out.
  t.stun_wait = 300ms;
  g = GatherWith({silent.Entry()}, t);
  ASSERT_TRUE(g.desc);
  EXPECT_GE(g.took, 300ms);
  EXPECT_EQ(ParseDescription(base::AsBytes(*g.desc)).value().cands.size(), 1u);
}

#ifndef _WIN32
// Whether a STUN server on the loopback port answers a binding request
// within limit, asked again every 50 ms as a client would.
bool AnswersStun(uint16_t port, base::Duration limit) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
  const base::Bytes request = stun::Request(stun::TxID{7});
  const auto until = base::Clock::now() + limit;
  uint8_t buf[1500];
  while (base::Clock::now() < until) {
    boost::system::error_code ec;
    s.send_to(asio::buffer(request), server, 0, ec);
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    asio::ip::udp::endpoint from;
    const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec && from == server && stun::ParseResponse(std::span(buf, n))) return true;
  }
  return false;
}

// coturn answering STUN alone on a loopback port of its own, once it
// answers: the port is only free when picked, and the server takes a while
// to start on a loaded machine, so a port it never answers on is given up
// for another.
struct Coturn {
  pid_t pid = -1;
  uint16_t port = 0;
};
std::optional<Coturn> StartCoturn() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = probe.local_endpoint().port();
    probe.close();
    const std::string p = std::to_string(port);  // before fork: its child may not allocate
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1), ::dup2(null, 2);
      ::execlp("turnserver", "turnserver", "--stun-only", "--no-cli", "--no-tcp", "--no-tls", "--no-dtls",
               "--listening-ip", "127.0.0.1", "--listening-port", p.c_str(), "--log-file", "stdout",
               "--no-stdout-log", "--simple-log", nullptr);
      ::_exit(127);
    }
    if (pid < 0) return std::nullopt;
    if (AnswersStun(port, 20s)) return Coturn{pid, port};
    ::kill(pid, SIGTERM), ::waitpid(pid, nullptr, 0);
  }
  return std::nullopt;
}

// coturn is a program of this machine, not of the Windows one.
TEST(Gather, ARealStunServer) {
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
  // Two servers on loopback ports of this test, both answering before the
  // gathering starts; the answers count, the loopback address is no candidate.
  std::vector<std::string> entries;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto server = StartCoturn();
    if (!server) break;
    pids.push_back(server->pid);
    entries.push_back("127.0.0.1:" + std::to_string(server->port));
  }
  Gathered g;
  if (entries.size() == 2) {
    // Both are up, so both answer the first requests: the waits only guard
    // against a hang on a slow machine.
    Timing t;
    t.stun_resend = 50ms;
    t.stun_wait = 30s;
    t.stun_grace = 30s;
    g = GatherWith(entries, t);
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM), ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(entries.size(), 2u) << "coturn did not answer on a port of its own";
  ASSERT_TRUE(g.desc);
  EXPECT_TRUE(Logged(g, "(2 STUN answers, nat easy)")) << (g.log.empty() ? "" : g.log.back());
}
#endif

TEST(Gather, ReadNonQuicPassesStunAndPunchesOnly) {
  // A datagram of 17 bytes that starts like a punch, garbage, and a STUN
  // request (not a response) leave the path working.
  Options o;
  o.timing.loopback = true;
  o.local_addrs = std::vector{V4(10, 0, 0, 2)};
  o.stun = std::vector<std::string>{};
  auto p = Path::Open(std::move(o)).value();
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), p->port());
  const base::Bytes junk[] = {base::Bytes{'*', 'Q', 'M', 'P', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                              base::Bytes{0x01}, stun::Request(stun::TxID{})};
  for (const auto& j : junk) s.send_to(asio::buffer(j), to);
  auto d = p->Gather(base::Context::Background());
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("\"nat\":\"unknown\""), std::string::npos);
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(p->Gather(base::Context::Background()).error().Is(base::ErrClosed()));
}

}  // namespace
}  // namespace quillmere::direct
