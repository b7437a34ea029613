// Connecting: both sides punch holes towards every candidate of the other;
// the client dials them all at once and takes the first completed handshake,
// the host takes the first connection whose stream brings the path hello.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

#include "core/base/format.h"
#include "net/direct/path.h"

namespace quillmere::direct {

namespace {

int64_t Ms(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Global unicast and neither private nor in the shared range 100.64.0.0/10.
bool Public(const Endpoint& e) {
  if (!Reachable(e)) return false;
  const auto& ip = e.ip;
  if (e.IsV4()) {
    const uint8_t a = ip[12], b = ip[13];
    return !(a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64));
  }
  return (ip[0] & 0xfe) != 0xfc;
}

}  // namespace

struct Path::ChosenPath {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Stream> stream;
  Endpoint remote;
  std::string kind;
  std::optional<base::Error> err;
};

struct Path::Attempt {
  base::Context ctx = base::Context::Background();
  Description remote;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ChosenPath> result;  // room for two: only the winner and a failed listen put one
  int running = 0;
  bool over = false, won = false;
  std::set<std::pair<std::array<uint8_t, 16>, uint16_t>> dialing;
  int prflx = 0;
  std::optional<base::Error> last_err;

  bool Claim() {
    std::lock_guard lock(mu);
    if (won || over) return false;
    won = true;
    return true;
  }
  void Note(base::Error e) {
    std::lock_guard lock(mu);
    last_err = std::move(e);
  }
  void Put(ChosenPath c) {
    std::lock_guard lock(mu);
    result.push_back(std::move(c));
    cv.notify_all();
  }
};

namespace {

// The path hello: four zero bytes; the end of the wait interrupts the read.
base::Status ReadPathHello(const base::Context& wait, Stream& s) {
  std::atomic<bool> fired{false};
  base::Status st;
  {
    std::stop_callback interrupt(wait.token(), [&] {
      fired = true;
      (void)s.SetReadDeadline(base::Clock::now());
    });
    // A wait that ends by its deadline is the stream's read deadline.
    if (auto d = wait.deadline(); d && !fired) (void)s.SetReadDeadline(*d);
    uint8_t head[4];
    size_t n = 0;
    while (n < 4 && st) {
      auto r = s.Read(std::span(head).subspan(n));
      if (!r) {
        st = base::Fail(r.error());
      } else {
        n += *r;
      }
    }
    if (st && (head[0] | head[1] | head[2] | head[3])) st = base::Fail("direct: the stream didn't start with an empty frame");
  }
  if (fired || (!st && wait.Done())) {
    auto e = wait.Err();
    return e ? base::Fail(base::ErrCanceled()) : e;
  }
  if (st) (void)s.SetReadDeadline(base::Clock::time_point{});
  return st;
}

base::Status WritePathHello(Stream& s, base::Duration limit) {
  if (auto st = s.SetWriteDeadline(base::Clock::now() + limit); !st) return st;
  const uint8_t hello[4] = {};
  return s.Write(hello);
}

}  // namespace

bool Path::Spawn(const std::shared_ptr<Attempt>& a, std::function<void()> fn) {
  {
    std::lock_guard lock(a->mu);
    if (a->over) return false;
    std::lock_guard path_lock(mu_);
    if (closed_) return false;
    ++a->running;
  }
  tasks_.Spawn([a, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(a->mu);
    --a->running;
    a->cv.notify_all();
  });
  return true;
}

std::string Path::LocalKindLocked(const Endpoint& other) const {
  if (!Public(other)) return "host";
  for (const auto& c : local_) {
    if (c.kind == "srflx" && c.addr.IsV4() == other.IsV4()) return "srflx";
  }
  return "host";
}

base::Status Path::Connect(const base::Context& wait, std::span<const uint8_t> description) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ClosedError());
    if (!gathered_) return base::Fail("direct: Connect before Gather");
    if (tried_) return base::Fail("direct: one Connect per Path");
    tried_ = true;
  }
  auto remote = ParseDescription(description);
  if (!remote) {
    (void)Close();
    return base::Fail(remote.error());
  }
  const auto start = base::Clock::now();
  auto a = std::make_shared<Attempt>();
  a->ctx = ctx_.WithTimeout(t_.attempt);
  // The caller's deadline limits the attempt too; its cancellation is below.
  if (auto d = wait.deadline()) a->ctx = a->ctx.WithDeadline(*d);
  a->remote = std::move(*remote);
  std::stop_callback caller_ended(wait.token(), [&] { a->ctx.Cancel(); });
  {
    std::lock_guard lock(mu_);
    attempt_ = a;
  }
  Spawn(a, [this, a] { Punch(a); });
  if (o_.role == kHost) {
    Spawn(a, [this, a] { AcceptAll(a); });
  } else {
    for (const auto& c : a->remote.cands) Dial(a, c.addr, c.kind);
  }

  ChosenPath got;
  {
    std::unique_lock lock(a->mu);
    a->ctx.Wait(a->cv, lock, [&] { return !a->result.empty(); });
    if (!a->result.empty()) {
      got = std::move(a->result.front());
      a->result.pop_front();
    } else {
      const int64_t ms = Ms(base::Clock::now() - start);
      bool closed;
      {
        std::lock_guard path_lock(mu_);
        closed = closed_;
      }
      if (closed) {
        got.err = ClosedError();
      } else if (wait.Done()) {
        got.err = wait.Err().error();
      } else if (a->last_err) {
        got.err = base::Errorf("direct: no path after %d ms (last: %v)", ms, *a->last_err);
      } else {
        got.err = base::Errorf("direct: no path after %d ms", ms);
      }
    }
  }
  // finish: nothing starts or wins any more; every task ends; late results close.
  a->ctx.Cancel();
  {
    std::unique_lock lock(a->mu);
    a->over = true;
    a->cv.wait(lock, [&] { return a->running == 0; });
    for (auto& r : a->result) {
      if (r.conn) r.conn->CloseWith(kCloseLostRace, "attempt over");
    }
    a->result.clear();
  }
  {
    std::lock_guard lock(mu_);
    attempt_.reset();
    if (!got.err && closed_) got.err = ClosedError();
    if (!got.err) {
      chosen_ = got.conn;
      stream_ = got.stream;
      kinds_[0] = LocalKindLocked(got.remote);
      kinds_[1] = got.kind;
      (void)stream_->SetReadDeadline(deadline_);
    }
  }
  const int64_t ms = Ms(base::Clock::now() - start);
  if (got.err) {
    if (got.conn) got.conn->CloseWith(kCloseLostRace, "attempt over");
    Logf(base::Sprintf("%s gave up after %d ms: %v", RoleText(o_.role), ms, *got.err));
    (void)Close();
    return base::Fail(*got.err);
  }
  Logf(base::Sprintf("%s chose a path over %s to a %s candidate after %d ms", RoleText(o_.role),
                     got.remote.IsV4() ? "IPv4" : "IPv6", got.kind, ms));
  return base::Ok();
}

void Path::Punch(const std::shared_ptr<Attempt>& a) {
  uint8_t punch[16];
  std::copy(kPunchMagic, kPunchMagic + 4, punch);
  const auto start = base::Clock::now();
  do {
    for (const auto& c : a->remote.cands) {
      base::SecureRandom(std::span(punch + 4, 12));
      (void)tr_->SendDatagram(c.addr, punch);
    }
  } while (a->ctx.SleepFor(base::Clock::now() - start < std::chrono::seconds(1) ? kPunchFast : kPunchSlow));
}

void Path::OnPunch(const Endpoint& from) {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lock(mu_);
    a = attempt_;
  }
  if (a && o_.role != kHost) Learned(a, from);
}

void Path::Learned(const std::shared_ptr<Attempt>& a, const Endpoint& from) {
  std::string kind = "prflx";
  {
    std::lock_guard lock(a->mu);
    if (a->won || a->over || a->dialing.count({from.ip, from.port}) || a->prflx >= 4) return;
    const auto& cands = a->remote.cands;
    // The host's punch can come before this side has dialed what it listed: that address keeps its listed kind.
    if (const auto same = std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) { return c.addr == from; });
        same != cands.end()) {
      kind = same->kind;
    } else {
      const bool listed =
          std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.addr.ip == from.ip; });
      if (!listed) return;
      ++a->prflx;
    }
  }
  if (kind == "prflx") Logf("a punch came from a port the host didn't list: dialing it too");
  Dial(a, from, kind);
}

void Path::Dial(const std::shared_ptr<Attempt>& a, const Endpoint& to, const std::string& kind) {
  {
    std::lock_guard lock(a->mu);
    if (!a->dialing.insert({to.ip, to.port}).second) return;
  }
  Spawn(a, [this, a, to, kind] {
    const ConnectionConfig config = QuicConfig(a->remote.fp);
    while (!a->ctx.Done()) {
      auto conn = tr_->Dial(to, config, a->ctx);
      if (!conn) {
        // A silent candidate is tried again for as long as the attempt lasts.
        if (conn.error().Is(ErrHandshakeTimeout()) || conn.error().Is(ErrIdleTimeout())) continue;
        if (!a->ctx.Done()) a->Note(base::Errorf("a %s candidate: %w", kind, conn.error()));
        return;
      }
      if (!a->Claim()) {
        (*conn)->CloseWith(kCloseLostRace, "another path won");
        return;
      }
      ChosenPath r{*conn, nullptr, to, kind, std::nullopt};
      auto stream = (*conn)->OpenStream(a->ctx);
      base::Status st = stream ? WritePathHello(**stream, t_.write) : base::Fail(stream.error());
      if (stream) r.stream = *stream;
      if (st) st = ReadPathHello(a->ctx, **stream);
      if (!st) r.err = st.error();
      a->Put(std::move(r));
      return;
    }
  });
}

void Path::AcceptAll(const std::shared_ptr<Attempt>& a) {
  tr_->Listen(QuicConfig(a->remote.fp));
  while (true) {
    auto conn = tr_->Accept(a->ctx);
    if (!conn) break;
    auto c = *conn;
    if (!Spawn(a, [this, a, c] { AwaitStream(a, c); })) c->CloseWith(kCloseLostRace, "attempt over");
  }
  // closeListener: no new connections; those already taken are closed.
  tr_->StopListening();
  while (true) {
    auto left = tr_->Accept(base::Context::Background());
    if (!left) break;
    (*left)->CloseWith(kCloseLostRace, "attempt over");
  }
}

void Path::AwaitStream(const std::shared_ptr<Attempt>& a, std::shared_ptr<Connection> conn) {
  auto stream = conn->AcceptStream(a->ctx);
  base::Status st = stream ? ReadPathHello(a->ctx, **stream) : base::Fail(stream.error());
  if (!st || !a->Claim()) {
    conn->CloseWith(kCloseLostRace, "not chosen");
    return;
  }
  const Endpoint from = conn->Remote();
  std::string kind = "prflx";
  for (const auto& c : a->remote.cands) {
    if (c.addr == from) {
      kind = c.kind;
      break;
    }
  }
  ChosenPath r{conn, *stream, from, kind, std::nullopt};
  if (auto w = WritePathHello(**stream, t_.write); !w) r.err = w.error();
  a->Put(std::move(r));
}

}  // namespace quillmere::direct
