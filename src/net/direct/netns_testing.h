#pragma once
// Network namespaces that tests and benchmarks make for the direct path: two
// homes behind NAT routers (nftables masquerade) and a public network with
// STUN servers, joined by veth pairs and a bridge. Nothing leaves them, and
// everything made is removed again. Linux and root only; Available() says
// why not otherwise.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/direct/udp_socket.h"

namespace quillmere::direct::testing {

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a thread of its own inside the namespace: sockets it opens stay there.
template <class Fn>
auto InNamespace(const std::string& ns, Fn fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    out.emplace(fn());
  });
  t.join();
  return std::move(*out);
}

// Why namespaces can't be made here, or nothing when they can.
inline std::optional<std::string> Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "nft"}) {
    if (Sh(std::string("command -v ") + tool) != 0) return std::string(tool) + " is not installed";
  }
  const std::string probe = "qmprobe" + std::to_string(::getpid());
  if (Sh("ip netns add " + probe) != 0) return "ip netns add failed";
  Sh("ip netns del " + probe);
  return std::nullopt;
}

enum class Nat { kNone, kEasy, kSymmetric };

// home<n> (10.0.<n>.2) behind nat<n> (10.0.<n>.1 inside, 203.0.113.1<n>
// outside) on the public bridge of pub (203.0.113.1, the STUN servers).
class Net {
 public:
  static constexpr const char* kPublic = "203.0.113.1";

  explicit Net(Nat a, Nat b) : tag_(std::to_string(::getpid() % 100000)) {
    ok_ = Make(a, b);
  }
  ~Net() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (const auto& ns : made_) Sh("ip netns del " + ns);
  }
  bool ok() const { return ok_; }

  std::string Pub() const { return "qmpub" + tag_; }
  std::string Home(int n) const { return "qmhome" + std::to_string(n) + "-" + tag_; }
  std::string Router(int n) const { return "qmnat" + std::to_string(n) + "-" + tag_; }
  Endpoint HomeAddr(int n) const { return Endpoint::V4(10, 0, uint8_t(n), 2, 0); }

  // A real STUN server on the public network; false when it did not come up.
  bool StartStun(uint16_t port) {
    const std::string log = "/tmp/qm-stun-" + tag_ + "-" + std::to_string(port) + ".log";
    const std::string p = std::to_string(port), ns = Pub();  // before fork: its child may not allocate
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "turnserver", "--stun-only", "--no-cli", "--no-tls",
               "--no-dtls", "--listening-ip", kPublic, "--listening-port", p.c_str(), "--no-software-attribute",
               "--log-file", "stdout", "--simple-log", "--no-stdout-log", nullptr);
      ::_exit(127);
    }
    if (pid < 0) return false;
    children_.push_back(pid);
    for (int i = 0; i < 100; ++i) {
      if (Sh("ip netns exec " + Pub() + " ss -Hlun sport = :" + std::to_string(port) + " | grep -q .") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Drops this share (percent) of the UDP datagrams the router of home n forwards.
  bool Lose(int n, int percent) {
    return Sh("ip netns exec " + Router(n) + " nft add table inet loss") == 0 &&
           Sh("ip netns exec " + Router(n) +
              " nft add chain inet loss drops '{ type filter hook forward priority 0; }'") == 0 &&
           Sh("ip netns exec " + Router(n) + " nft add rule inet loss drops meta l4proto udp numgen random mod 100 \\< " +
              std::to_string(percent) + " drop") == 0;
  }

 private:
  bool Add(const std::string& ns) {
    if (Sh("ip netns add " + ns) != 0) return false;
    made_.push_back(ns);
    return Sh("ip -n " + ns + " link set lo up") == 0;
  }
  bool Run(const std::string& ns, const std::string& cmd) { return Sh("ip netns exec " + ns + " " + cmd) == 0; }

  bool Make(Nat a, Nat b) {
    const std::string pub = Pub();
    if (!Add(pub)) return false;
    if (!Run(pub, "ip link add br0 type bridge") || !Run(pub, "ip addr add 203.0.113.1/24 dev br0") ||
        !Run(pub, "ip link set br0 up") || !Run(pub, "sysctl -qw net.ipv4.ip_forward=1")) {
      return false;
    }
    const Nat nats[] = {a, b};
    for (int n = 1; n <= 2; ++n) {
      const std::string home = Home(n), nat = Router(n), k = std::to_string(n);
      if (!Add(home) || !Add(nat)) return false;
      const std::string in = "qi" + k + tag_, out = "qo" + k + tag_;
      // home <-> router
      if (Sh("ip link add " + in + "a netns " + home + " type veth peer name " + in + "b netns " + nat) != 0) {
        return false;
      }
      // router <-> the public bridge
      if (Sh("ip link add " + out + "a netns " + nat + " type veth peer name " + out + "b netns " + pub) != 0) {
        return false;
      }
      const std::string inside = "10.0." + k + ".", outside = "203.0.113.1" + k;
      if (!Run(home, "ip addr add " + inside + "2/24 dev " + in + "a") || !Run(home, "ip link set " + in + "a up") ||
          !Run(home, "ip route add default via " + inside + "1") ||
          !Run(nat, "ip addr add " + inside + "1/24 dev " + in + "b") || !Run(nat, "ip link set " + in + "b up") ||
          !Run(nat, "ip addr add " + outside + "/24 dev " + out + "a") || !Run(nat, "ip link set " + out + "a up") ||
          !Run(nat, "sysctl -qw net.ipv4.ip_forward=1") || !Run(pub, "ip link set " + out + "b master br0") ||
          !Run(pub, "ip link set " + out + "b up") || !Run(nat, "ip route add default via " + std::string(kPublic))) {
        return false;
      }
      const Nat kind = nats[n - 1];
      if (kind == Nat::kNone) {
        // No translation: the public side routes to the home network.
        if (!Run(pub, "ip route add " + inside + "0/24 via " + outside)) return false;
        continue;
      }
      // Like a home router: what nobody inside asked for is dropped before it
      // can take a port the translation would want.
      if (!Run(nat, "nft add table ip guard") ||
          !Run(nat, "nft add chain ip guard inbound '{ type filter hook input priority 0; }'") ||
          !Run(nat, "nft add rule ip guard inbound iifname " + out + "a ct state new drop")) {
        return false;
      }
      const std::string how = kind == Nat::kSymmetric ? "masquerade fully-random" : "masquerade";
      if (!Run(nat, "nft add table ip nat") ||
          !Run(nat, "nft add chain ip nat post '{ type nat hook postrouting priority 100; }'") ||
          !Run(nat, "nft add rule ip nat post oifname " + out + "a ip saddr " + inside + "0/24 " + how)) {
        return false;
      }
    }
    return true;
  }

  std::string tag_;
  bool ok_ = false;
  std::vector<std::string> made_;
  std::vector<pid_t> children_;
};

}  // namespace quillmere::direct::testing
