/*
 * Runs several connection attempts side by side and keeps the first that succeeds. Race starts a
 * task per path, each running TryPath, which dials, does the handshake and pushes one Attempt to a
 * shared queue; the loop in Race pops them, starts the relay when due and picks the winner.
 * Cancelling the child context stops the losers, and Drain closes carriers that got through too
 * late. FirstTCP follows the same pattern but stops at the bare connection. Collected errors are
 * ranked by PickError and worded by Friendly.
 */
#include "viewer/race.h"

#include <algorithm>
#include <atomic>
#include <stop_token>

#include "core/base/log.h"
#include "core/base/queue.h"
#include "net/relay/dial.h"
#include "net/wire/socket.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::viewer {
namespace {

// A carrier just dialled, with the relay's socket as itself when it is one.
struct Dialed {
  std::unique_ptr<wire::Framer> f;
  // Points into the object f owns, so it is valid only as long as that carrier lives.
  relay::Socket* relay = nullptr;
};
using Dial = std::function<base::Result<Dialed>(const base::Context&)>;
using SharedHandshake = std::shared_ptr<base::Result<ClientHandshake>>;

// Exactly one of the two is set: w on success, err on failure.
struct Attempt {
  std::optional<Won> w;
  std::optional<base::Error> err;
};

bool IsCancelOrDeadline(const base::Error& e) {
  return e.Is(base::ErrCanceled()) || e.Is(base::ErrDeadlineExceeded()) || e.Is(base::ErrTimeout());
}

bool IsShownAsItself(const base::Error& e) {
  return e.As<RefusedError>() != nullptr || e.As<BadProofError>() != nullptr || e.Is(ErrDifferentComputer()) ||
         e.Is(ErrNotQuillmere());
}

base::Error ErrOf(const base::Context& ctx) {
  auto st = ctx.Err();
  return st ? base::ErrCanceled() : st.error();
}

// Runs one path from its delay to a finished handshake. Every exit gives either a carrier or an
// error, and the task that calls it pushes that result once, which is what the counting in Race
// relies on.
Attempt TryPath(const base::Context& ctx, base::Duration delay, const Dial& dial, base::Result<ClientHandshake>& hs,
                base::Duration limit, bool relayed, const std::string& address) {
  if (delay > base::Duration(0) && !ctx.SleepFor(delay)) return {std::nullopt, ErrOf(ctx)};
  if (!hs) return {std::nullopt, hs.error()};
  auto dialed = dial(ctx);
  if (!dialed) return {std::nullopt, dialed.error()};
  std::unique_ptr<wire::Framer> carrier = std::move(dialed->f);
  // Atomic because the stop callback may run on the thread that cancels. Leaving the block below
  // destroys the callback, which waits for a run in progress on another thread, so afterwards
  // fired is final and nobody else touches the carrier.
  std::atomic<bool> fired{false};
  base::Result<ClientHandshake::Outcome> out = base::Fail("no handshake");
  {
    // The race's end closes a carrier still in its handshake.
    std::stop_callback on_end(ctx.token(), [&] {
      fired = true;
      (void)carrier->Close();
    });
    out = hs->Run(*carrier, limit);
  }
  // Checked before the handshake's own result: even a successful handshake is useless once the
  // callback has closed its carrier, and a failed one should be reported as the race's end.
  if (fired) {
    (void)carrier->Close();
    return {std::nullopt, ErrOf(ctx)};
  }
  if (!out) {
    (void)carrier->Close();
    return {std::nullopt, out.error()};
  }
  Won w;
  w.f = std::move(carrier);
  w.relay = dialed->relay;
  w.relayed = relayed;
  w.address = address;
  w.host_id = out->host_id;
  w.keys = out->keys;
  return {std::move(w), std::nullopt};
}

// Takes the outcomes still due and closes every carrier that came through.
void Drain(base::TaskGroup& tasks, const std::shared_ptr<base::Queue<Attempt>>& queue, int due) {
  if (due <= 0) return;
  // Runs as a task so the caller can return its winner at once. It pops on the background context
  // because the race's own is already over, and it ends since each started path pushes one
  // outcome.
  tasks.Spawn([queue, due] {
    for (int i = 0; i < due; ++i) {
      auto a = queue->Pop(base::Context::Background());
      if (a && a->w) (void)a->w->f->Close();
    }
  });
}

}  // namespace

const base::Error& ErrNoAnswer() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("The computer didn't answer."));
  return e;
}

const base::Error& ErrNoAddress() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("No address to try."));
  return e;
}

std::string JoinAddress(const std::string& address, int port) {
  if (port == 0) port = 52701;
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// Errors shown as themselves come first, then the first that is no cancel or timeout. For a
// timeout, a system error and a BadProofError, in that order, the BadProofError is returned. An
// empty list gives ErrNoAnswer.
base::Error PickError(const std::vector<base::Error>& errors) {
  for (const auto& e : errors) {
    if (IsShownAsItself(e)) return e;
  }
  for (const auto& e : errors) {
    if (!IsCancelOrDeadline(e)) return e;
  }
  return ErrNoAnswer();
}

// The order of the tests matters: timeouts are worded before the system code is looked at, so a
// timeout that also carries a code still reads as no answer.
std::string Friendly(const base::Error& e) {
  if (e.message().empty() && e.cause() == nullptr) return "";
  if (IsShownAsItself(e)) return e.message();
  if (e.Is(base::ErrTimeout()) || e.Is(base::ErrDeadlineExceeded())) return ErrNoAnswer().message();
  if (e.SystemCode() != 0) return "The computer isn't reachable.";
  return e.message();
}

base::Result<std::unique_ptr<wire::Framer>> DialTCP(const base::Context& ctx, const std::string& address,
                                                    base::Duration limit) {
  auto conn = wire::DialTcp(ctx, address, limit);
  if (!conn) return base::Fail(conn.error());
  (void)(*conn)->SetNoDelay(true);
  return std::unique_ptr<wire::Framer>(std::make_unique<wire::TcpFramer>(std::move(*conn)));
}

base::Result<std::unique_ptr<relay::Socket>> DialRelay(const base::Context& ctx,
                                                       const std::shared_ptr<relayaddr::List>& relays,
                                                       const std::string& url,
                                                       const std::shared_ptr<web::Client>& web) {
  auto list = relays ? relays : relayaddr::Builtin();
  // For gives back the same list object when the address belongs to it, so comparing the pointers
  // tells the list's own bases from others. One unencrypted base among the others refuses the
  // whole dial.
  auto [bases, path] = relayaddr::For(list, url);
  // A base of the host's own choosing hears the access key only over TLS.
  if (bases != list) {
    for (const auto& b : bases->bases()) {
      const std::string http = relayaddr::HTTP(b);
      if (http.rfind("https://", 0) != 0) {
        base::Logf("viewer: the relay address %s is not encrypted: not dialled", b);
        return base::Fail("The computer's relay address isn't encrypted.");
      }
    }
  }
  return relay::Dial(ctx, list, url, web.get());
}

base::Result<Won> Race(const base::Context& ctx, const RaceOptions& o, base::TaskGroup& tasks) {
  // A child context lets the race cancel its own paths without ending the caller's ctx.
  const base::Context child = ctx.WithTimeout(o.timeout);
  // Room for one outcome per direct address and one for the relay.
  auto queue = std::make_shared<base::Queue<Attempt>>(o.direct.size() + 1);
  int started = 0, finished = 0;
  bool relay_started = false;
  std::vector<base::Error> errors;
  const auto relays = o.relays;
  auto launch = [&](base::Duration delay, Dial dial, bool relayed, std::string address) {
    ++started;
    // Each path gets a handshake of its own, made here before its task starts; a failure to make
    // one comes back through TryPath as that path's error.
    auto hs = std::make_shared<base::Result<ClientHandshake>>(o.handshake ? o.handshake()
                                                                          : base::Fail("no handshake"));
    tasks.Spawn([child, queue, delay, dial = std::move(dial), hs, limit = o.handshake_limit, relayed,
                 address = std::move(address)] {
      queue->Push(TryPath(child, delay, dial, *hs, limit, relayed, address));
    });
  };
  auto launch_relay = [&] {
    relay_started = true;
    launch(
        base::Duration(0),
        [relays, web = o.web, url = o.relay](const base::Context& c) -> base::Result<Dialed> {
          auto s = DialRelay(c, relays, url, web);
          if (!s) return base::Fail(s.error());
          // Taken before the move: the socket object stays in place while its ownership passes to
          // Dialed.
          relay::Socket* socket = s->get();
          return Dialed{std::move(*s), socket};
        },
        true, "relay");
  };
  for (size_t i = 0; i < o.direct.size(); ++i) {
    // With the default spacing the starts are at 0, 200 and 400 ms, and so on.
    launch(
        o.spacing * static_cast<int64_t>(i),
        [address = o.direct[i], limit = o.tcp_dial](const base::Context& c) -> base::Result<Dialed> {
          auto f = DialTCP(c, address, limit);
          if (!f) return base::Fail(f.error());
          return Dialed{std::move(*f)};
        },
        false, o.direct[i]);
  }
  if (o.direct.empty() && !o.relay.empty()) launch_relay();
  const auto relay_at = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(o.relay_delay);

  while (true) {
    // Nothing is running any more. Without a relay left to try the race is lost; otherwise the
    // relay starts now rather than at relay_at. With no paths at all, started and finished are
    // both 0 and the answer is ErrNoAnswer.
    if (finished == started) {
      if (relay_started || o.relay.empty()) {
        child.Cancel();
        return base::Fail(PickError(errors));
      }
      launch_relay();
    }
    // While the relay is still to come, the wait ends at relay_at; after that only an outcome or
    // the end of child wakes the loop.
    base::Duration wait = base::Duration::max();
    if (!o.relay.empty() && !relay_started) {
      wait = std::max(base::Duration(0), std::chrono::duration_cast<base::Duration>(relay_at - base::Clock::now()));
    }
    auto a = queue->Pop(child, wait);
    if (!a) {
      // An empty pop means either that the race is over or that the relay's time has come, and the
      // context tells which.
      if (child.Done()) {
        Drain(tasks, queue, started - finished);
        if (errors.empty()) errors.push_back(ErrNoAnswer());
        return base::Fail(PickError(errors));
      }
      if (!o.relay.empty() && !relay_started) launch_relay();
      continue;
    }
    ++finished;
    if (a->err) {
      errors.push_back(*a->err);
      continue;
    }
    // The host waits for this frame before the link stands. If writing fails, the path counts as
    // failed and the race goes on with the others.
    if (o.commit) {
      if (auto st = a->w->f->WriteFrame(a->w->keys.client_finished); !st) {
        (void)a->w->f->Close();
        errors.push_back(st.error());
        continue;
      }
    }
    // The winner is not closed by this: its stop callback went away before its outcome was queued.
    // It is also already counted in finished, so Drain expects only the rest.
    child.Cancel();
    Drain(tasks, queue, started - finished);
    return std::move(*a->w);
  }
}

base::Result<FirstDialed> FirstTCP(const base::Context& ctx, const std::vector<std::string>& addresses,
                                   base::Duration limit, base::TaskGroup& tasks, base::Duration spacing) {
  if (addresses.empty()) return base::Fail(ErrNoAddress());
  const base::Context child = ctx.WithTimeout(limit);
  struct Result {
    std::unique_ptr<wire::Framer> f;
    std::string address;
    std::optional<base::Error> err;
  };
  auto queue = std::make_shared<base::Queue<Result>>(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    tasks.Spawn([child, queue, address = addresses[i], delay = spacing * static_cast<int64_t>(i)] {
      if (delay > base::Duration(0) && !child.SleepFor(delay)) {
        queue->Push({nullptr, address, ErrOf(child)});
        return;
      }
      // The real limit sits on child and is shared by all the dials, so a start delayed by 400 ms
      // has 400 ms less; the hour here is just a high ceiling.
      auto f = DialTCP(child, address, std::chrono::hours(1));
      if (!f) {
        queue->Push({nullptr, address, f.error()});
        return;
      }
      queue->Push({std::move(*f), address, std::nullopt});
    });
  }
  std::optional<base::Error> kept;
  for (size_t got = 0; got < addresses.size(); ++got) {
    auto r = queue->Pop(base::Context::Background());
    if (!r) break;
    if (r->f) {
      child.Cancel();
      // The popped winner is not counted: of 3 addresses, a win on the first pop leaves 2 outcomes
      // whose connections may need closing.
      const int due = static_cast<int>(addresses.size() - got - 1);
      if (due > 0) {
        tasks.Spawn([queue, due] {
          for (int i = 0; i < due; ++i) {
            auto rest = queue->Pop(base::Context::Background());
            if (rest && rest->f) (void)rest->f->Close();
          }
        });
      }
      return FirstDialed{std::move(r->f), r->address};
    }
    // A cancel or timeout gives way to whatever comes next, while a more telling error stays: a
    // timeout followed by a system error keeps the system error, and so does the reverse order.
    if (!kept || IsCancelOrDeadline(*kept)) kept = r->err;
  }
  child.Cancel();
  return base::Fail(kept ? *kept : ErrNoAnswer());
}

}  // namespace quillmere::viewer
