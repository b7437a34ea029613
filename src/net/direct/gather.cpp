// Gathering: this side's own addresses and what STUN servers see of the
// path's socket, the NAT kind the answers show, and the reader of the
// socket's datagrams that are not QUIC.

#include "net/direct/gather.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/format.h"
#include "net/direct/path.h"
#include "net/stun/stun.h"

namespace quillmere::direct {

namespace {

// The built-in STUN servers are this name (a build setting) on ports 3478 and 53.
constexpr std::string_view kStunHost = QM_STUN_HOST;

const char* FamilyText(const Endpoint& e) { return e.IsV4() ? "IPv4" : "IPv6"; }

bool Unspecified(const Endpoint& e) {
  if (e.IsV4()) return e.ip[12] == 0 && e.ip[13] == 0 && e.ip[14] == 0 && e.ip[15] == 0;
  return std::all_of(e.ip.begin(), e.ip.end(), [](uint8_t b) { return b == 0; });
}

Endpoint FromMapped(const stun::Mapped& m) {
  Endpoint e;
  e.ip = m.ip;
  e.port = m.port;
  return e;
}

}  // namespace

std::vector<Endpoint> InterfaceAddrs(const std::vector<netif::Interface>& interfaces) {
  std::vector<Endpoint> out;
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& text : itf.addrs) {
      // The zone, if the listing gives one, goes: a candidate never has one.
      const std::string bare = text.substr(0, text.find('%'));
      // Text that doesn't parse is left out silently. Link-local addresses still pass here:
      // "fe80::1%eth0" comes out as fe80::1, and HostAddrs drops it through Reachable.
      if (auto a = ParseAddress(bare)) out.push_back(*a);
    }
  }
  return out;
}

std::vector<Endpoint> HostAddrs(const std::optional<std::vector<Endpoint>>& given, const Endpoint& socket_addr,
                                const std::optional<std::vector<netif::Interface>>& interfaces,
                                const std::function<void(std::string_view)>& logf) {
  std::vector<Endpoint> from;
  // A given list wins even when it is empty; there is no falling back to the socket or the
  // interfaces.
  if (given) {
    from = *given;
  } else if (!Unspecified(socket_addr)) {
    from = {socket_addr};
  } else if (interfaces) {
    from = InterfaceAddrs(*interfaces);
  } else if (logf) {
    logf("can't list interfaces: the system gave no list");
  }
  std::vector<Endpoint> kept;
  for (Endpoint a : from) {
    // Own addresses carry no port yet. Clearing it makes the duplicate search below compare
    // addresses alone, and MakeCandidates fills in the real port later.
    a.port = 0;
    if (!Reachable(a) || (socket_addr.IsV4() && !a.IsV4())) continue;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  std::stable_partition(kept.begin(), kept.end(), [](const Endpoint& e) { return e.IsV4(); });
  return kept;
}

// The families are judged apart, since an IPv4 and an IPv6 answer can never be equal. Fewer than
// two answers in a family say nothing about it. One family that differs makes the result "hard" at
// once, even if the other agreed.
std::string JudgeNat(const std::vector<StunAnswer>& answers) {
  std::string kind = "unknown";
  for (bool v4 : {true, false}) {
    std::vector<Endpoint> seen;
    for (const auto& a : answers) {
      if (a.mapped.IsV4() == v4) seen.push_back(a.mapped);
    }
    if (seen.size() < 2) continue;
    for (const auto& s : seen) {
      if (s != seen[0]) return "hard";
    }
    kind = "easy";
  }
  return kind;
}

std::vector<Candidate> MakeCandidates(const std::vector<Endpoint>& addrs, uint16_t port,
                                      const std::vector<StunAnswer>& answers) {
  std::vector<Candidate> all;
  // The first entry for an address and port keeps its kind, so the answers must be added before
  // the own addresses.
  auto add = [&](const Endpoint& at, const char* kind) {
    if (!Reachable(at)) return;
    for (const auto& c : all) {
      if (c.addr == at) return;
    }
    all.push_back({at, kind});
  };
  for (const auto& a : answers) {
    // An answer equal to an own address on the socket's port means nothing was translated on the
    // way, so it is a "host" candidate, though still placed among the answers.
    bool own = false;
    for (Endpoint mine : addrs) {
      mine.port = port;
      own = own || mine == a.mapped;
    }
    add(a.mapped, own ? "host" : "srflx");
  }
  for (Endpoint mine : addrs) {
    mine.port = port;
    add(mine, "host");
  }
  if (all.size() > kMaxCandidates) {
    // The first entry's family is inside the cap already, so at most one family can start beyond
    // it. That family's first entry takes the last place: with 13 IPv4 entries followed by IPv6
    // ones, index 13 moves to index 11 before the list is cut to 12.
    for (bool v4 : {true, false}) {
      const auto first = std::find_if(all.begin(), all.end(), [&](const Candidate& c) { return c.addr.IsV4() == v4; });
      if (first != all.end() && size_t(first - all.begin()) >= kMaxCandidates) all[kMaxCandidates - 1] = *first;
    }
    all.resize(kMaxCandidates);
  }
  return all;
}

StunRound::StunRound(std::vector<Endpoint> servers, base::Duration grace)
    : servers_(std::move(servers)), grace_(grace), done_(servers_.size(), false) {}

// Only a family's first answer sets its deadline; later ones don't extend it. The caller must not
// report a server twice, because the answer count would grow again.
void StunRound::Answered(size_t server, Time now) {
  done_[server] = true;
  const int f = Family(server);
  ++answers_[f];
  if (!deadline_[f]) deadline_[f] = now + grace_;
  Check(f, now);
}

void StunRound::Unreachable(size_t server, Time now) {
  done_[server] = true;
  Check(Family(server), now);
}

// Once a family is complete with at least one answer, a family that has heard nothing gets a
// deadline too. With a grace of 250 ms, an IPv4 family complete at 10 ms lets a silent IPv6 one
// hold the round until 260 ms. A family whose servers were only unreachable starts no such clock.
void StunRound::Check(int family, Time now) {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (Family(i) == family && !done_[i]) return;
  }
  if (answers_[family] == 0) return;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const int f = Family(i);
    if (answers_[f] == 0 && !deadline_[f]) deadline_[f] = now + grace_;
  }
}

// A server that isn't done holds the round until its family's deadline, and without limit if there
// is none; then only the caller's own wait ends it. No servers at all count as settled.
bool StunRound::Settled(Time now) const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (done_[i]) continue;
    const auto& d = deadline_[Family(i)];
    if (!d || *d > now) return false;
  }
  return true;
}

std::optional<StunRound::Time> StunRound::NextGrace(Time now) const {
  std::optional<Time> next;
  for (const auto& d : deadline_) {
    // Deadlines already reached are passed over, matching Settled, which treats a deadline equal
    // to now as over. Returning one would leave the caller with a wait of no length.
    if (d && *d > now && (!next || *d < *next)) next = d;
  }
  return next;
}

// What the reader hands to a waiting round: never waits, drops when full.
struct Path::StunQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::pair<stun::TxID, Endpoint>> replies;
  size_t room = 0;
};

Endpoint Path::SocketAddr() const {
  // The socket is on 127.0.0.1 in the loopback test mode, else on every address.
  return t_.loopback ? Endpoint::V4(127, 0, 0, 1, 0) : Endpoint{};
}

// One gathering per path: the flag is set before the work starts, so a second or concurrent call
// fails. The lock is not held while STUN runs, which can take the whole stun_wait.
base::Result<std::string> Path::Gather(const base::Context& wait) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ClosedError());
    if (gathered_) return base::Fail("direct: already gathered");
    gathered_ = true;
  }
  const auto start = base::Clock::now();
  std::optional<std::vector<netif::Interface>> interfaces;
  // The interfaces are listed only when HostAddrs would use them, that is with no given addresses
  // and a socket not bound to a specific one.
  if (!o_.local_addrs && Unspecified(SocketAddr())) {
    interfaces = t_.interfaces ? t_.interfaces() : std::optional(netif::SystemInterfaces());
  }
  const auto addrs = HostAddrs(o_.local_addrs, SocketAddr(), interfaces, [this](std::string_view l) { Logf(l); });
  const auto answers = AskStun(wait, addrs);
  Description d;
  d.fp = id_->fp();
  d.nat = JudgeNat(answers);
  d.cands = MakeCandidates(addrs, port_, answers);
  {
    std::lock_guard lock(mu_);
    // The path may have been closed during the round, so this is checked again before the
    // candidates are stored.
    if (closed_) return base::Fail(ClosedError());
    local_ = d.cands;
  }
  Logf(base::Sprintf("%s gathered %d candidates (%d STUN answers, nat %s) in %d ms", RoleText(o_.role),
                     d.cands.size(), answers.size(), d.nat, std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count()));
  return d.Marshal();
}

std::vector<Endpoint> Path::StunServers(const base::Context& wait, const std::vector<Endpoint>& addrs) {
  static const std::vector<std::string> kBuiltIn = {std::string(kStunHost) + ":3478", std::string(kStunHost) + ":53"};
  const auto& list = o_.stun ? *o_.stun : kBuiltIn;
  // Servers are wanted only in families this side has an address for; with no own address known,
  // both are tried.
  bool want4 = addrs.empty(), want6 = addrs.empty();
  for (const auto& a : addrs) (a.IsV4() ? want4 : want6) = true;

  // One slot per entry, sized before any thread starts. The threads write to different slots and
  // need no lock, and the result keeps the order of the list whichever look-up ends first.
  std::vector<std::vector<Endpoint>> found(list.size());
  const base::Context limited = wait.WithTimeout(t_.resolve);
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    const size_t colon = entry.rfind(':');
    std::string host = colon == std::string::npos ? entry : entry.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? "" : entry.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    // At most five digits keeps stoul from overflowing; 70000 still gets through here and is
    // stopped by the range check below.
    bool ok = !port_text.empty() && port_text.size() <= 5 &&
              std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) port = std::stoul(port_text);
    if (!ok || port > 65535 || host.empty()) {
      Logf(base::Sprintf("bad STUN server %q", entry));
      continue;
    }
    // Takes at most one address per family from an entry, so a name with many addresses doesn't
    // multiply the servers asked.
    auto take = [&, i, port](const std::vector<Endpoint>& ips) {
      bool got4 = false, got6 = false;
      for (Endpoint e : ips) {
        e.port = uint16_t(port);
        if (e.IsV4() && want4 && !got4) got4 = true, found[i].push_back(e);
        if (!e.IsV4() && want6 && !got6) got6 = true, found[i].push_back(e);
      }
    };
    if (auto literal = ParseAddress(host)) {
      take({*literal});
      continue;
    }
    lookups.emplace_back([this, host, take, &limited] {
      namespace asio = boost::asio;
      // Each look-up runs its own io_context in slices of 20 ms, so that it notices a timeout or a
      // closing path soon. The context stops by itself when the resolver has finished.
      asio::io_context io;
      asio::ip::udp::resolver resolver(io);
      std::vector<Endpoint> ips;
      bool failed = true;
      resolver.async_resolve(host, "", [&](const boost::system::error_code& ec, asio::ip::udp::resolver::results_type r) {
        if (ec) return;
        failed = false;
        for (const auto& entry : r) {
          const auto a = entry.endpoint().address();
          if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            ips.push_back(Endpoint::V4(b[0], b[1], b[2], b[3], 0));
          } else {
            Endpoint e;
            const auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), e.ip.begin());
            ips.push_back(e);
          }
        }
      });
      while (!io.stopped() && !limited.Done() && !ctx_.Done()) io.run_for(std::chrono::milliseconds(20));
      if (!io.stopped()) {
        resolver.cancel();
        failed = true;
      }
      if (failed) {
        Logf(base::Sprintf("can't look up the STUN server %q", host));
        return;
      }
      take(ips);
    });
  }
  // The threads refer to found and limited on this stack frame, so they must be joined before it
  // goes.
  for (auto& t : lookups) t.join();
  std::vector<Endpoint> servers;
  for (const auto& f : found) {
    for (const auto& s : f) {
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
    }
  }
  return servers;
}

// Runs one round: resolve, register the transaction ids, send, then collect what OnStun queues
// until the round settles or the wait ends. Look-ups spend from the same stun_wait. Running out of
// time is no error; the answers so far are returned.
std::vector<StunAnswer> Path::AskStun(const base::Context& wait, const std::vector<Endpoint>& addrs) {
  std::vector<StunAnswer> answers;
  const base::Context round_wait = wait.WithTimeout(t_.stun_wait);
  // Closing the path ends the round too.
  std::stop_callback on_close(ctx_.token(), [&] { round_wait.Cancel(); });
  const auto servers = StunServers(round_wait, addrs);
  if (servers.empty()) return answers;
  auto queue = std::make_shared<StunQueue>();
  queue->room = 4 * servers.size();
  std::vector<stun::TxID> ids(servers.size());
  {
    // The ids are registered before the first send, or a quick answer would find no entry in
    // OnStun and be lost. A server keeps its id across resends, so a late answer to an earlier
    // request still counts.
    std::lock_guard lock(stun_mu_);
    for (auto& id : ids) {
      base::SecureRandom(id);
      stun_pending_[id] = queue;
    }
  }
  StunRound round(servers, t_.stun_grace);
  const auto start = base::Clock::now();
  auto send_all = [&] {
    for (size_t i = 0; i < servers.size(); ++i) {
      // Servers that answered or couldn't be sent to are skipped, so a resend reaches only the
      // silent ones.
      if (round.Done(i)) continue;
      if (!tr_->SendDatagram(servers[i], stun::Request(ids[i]))) {
        round.Unreachable(i, base::Clock::now());
        Logf(base::Sprintf("can't send to STUN over %s (port %d)", FamilyText(servers[i]), servers[i].port));
      }
    }
  };
  send_all();
  auto next_resend = start + t_.stun_resend;
  std::unique_lock lock(queue->mu);
  while (!round.Settled(base::Clock::now()) && !round_wait.Done()) {
    auto until = next_resend;
    if (auto g = round.NextGrace(base::Clock::now()); g && *g < until) until = *g;
    round_wait.WaitFor(queue->cv, lock, until - base::Clock::now(), [&] { return !queue->replies.empty(); });
    while (!queue->replies.empty()) {
      auto [id, mapped] = queue->replies.front();
      queue->replies.pop_front();
      const size_t i = size_t(std::find(ids.begin(), ids.end(), id) - ids.begin());
      // Answers are matched by transaction id, not by sender. A repeat from a server that is
      // already done is dropped, which keeps JudgeNat from counting one server twice.
      if (i >= servers.size() || round.Done(i)) continue;
      round.Answered(i, base::Clock::now());
      answers.push_back({servers[i], mapped});
      Logf(base::Sprintf("STUN answered over %s (port %d)", FamilyText(servers[i]), servers[i].port));
    }
    if (base::Clock::now() >= next_resend) {
      // Sending happens without the queue's lock, because OnStun needs it to hand over replies.
      lock.unlock();
      send_all();
      lock.lock();
      next_resend += t_.stun_resend;
    }
  }
  lock.unlock();
  // From here on late answers find no entry. An OnStun call that already took the queue still
  // holds a share of it, so its push lands in live memory.
  std::lock_guard pending(stun_mu_);
  for (const auto& id : ids) stun_pending_.erase(id);
  return answers;
}

void Path::OnDatagram(std::span<const uint8_t> b, const Endpoint& from) {
  b = b.first(std::min<size_t>(b.size(), 1500));
  if (stun::LooksLikeStun(b)) {
    OnStun(b);
  } else if (b.size() == 16 && std::equal(b.begin(), b.begin() + 4, kPunchMagic)) {
    OnPunch(from);
  }
}

void Path::OnStun(std::span<const uint8_t> b) {
  auto r = stun::ParseResponse(b);
  if (!r) return;
  std::shared_ptr<StunQueue> q;
  {
    std::lock_guard lock(stun_mu_);
    auto it = stun_pending_.find(r->id);
    if (it == stun_pending_.end()) return;
    // Copying the shared pointer lets stun_mu_ go before the queue's own lock is taken, so the two
    // are not held together here.
    q = it->second;
  }
  std::lock_guard lock(q->mu);
  // The room is four replies per server asked, so two servers allow 8 waiting. Beyond that,
  // replies are dropped and the reader doesn't block.
  if (q->replies.size() >= q->room) return;
  q->replies.emplace_back(r->id, FromMapped(r->mapped));
  q->cv.notify_all();
}

}  // namespace quillmere::direct
