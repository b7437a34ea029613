#pragma once
// The decisions of gathering, apart from the socket so that tests can drive
// them: which own addresses to offer, when a STUN round is settled, the NAT
// kind the answers show, and the candidate list.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/netif/netif.h"
#include "net/direct/description.h"

namespace quillmere::direct {

struct StunAnswer {
  Endpoint server;
  Endpoint mapped;
};

// The own addresses to offer: `given` when set, else the socket's own
// address when it is a specific one, else the interfaces' addresses; only
// reachable ones, IPv4 only on an IPv4 socket, IPv4 before IPv6.
std::vector<Endpoint> HostAddrs(const std::optional<std::vector<Endpoint>>& given, const Endpoint& socket_addr,
                                const std::optional<std::vector<netif::Interface>>& interfaces,
                                const std::function<void(std::string_view)>& logf);
// Every address of the interfaces that are up and not loopback.
std::vector<Endpoint> InterfaceAddrs(const std::vector<netif::Interface>& interfaces);

// "easy" when two servers of a family saw the same address and port, "hard"
// when they differed, else "unknown".
std::string JudgeNat(const std::vector<StunAnswer>& answers);

// Server-reflexive (or unchanged: "host") answers first, then the own
// addresses; reachable and distinct only; at most 12 with both families kept.
std::vector<Candidate> MakeCandidates(const std::vector<Endpoint>& addrs, uint16_t port,
                                      const std::vector<StunAnswer>& answers);

// The bookkeeping of one STUN round: which servers are done, and when the
// round is settled.
class StunRound {
 public:
  using Time = base::Clock::time_point;
  StunRound(std::vector<Endpoint> servers, base::Duration grace);

  void Answered(size_t server, Time now);
  void Unreachable(size_t server, Time now);
  bool Done(size_t server) const { return done_[server]; }
  bool Settled(Time now) const;
  // The soonest family deadline still ahead.
  std::optional<Time> NextGrace(Time now) const;

 private:
  int Family(size_t server) const { return servers_[server].IsV4() ? 0 : 1; }
  void Check(int family, Time now);

  std::vector<Endpoint> servers_;
  base::Duration grace_;
  std::vector<bool> done_;
  int answers_[2] = {};
  std::optional<Time> deadline_[2];
};

}  // namespace quillmere::direct
