/*
 * Keeps a host reachable through a relay. Run holds one control session after another; Session
 * reads the control socket, and an open request on it makes OpenData dial a data socket and hand
 * it to serve. Session publishes its socket as conn_ under mu_, which is how Send and Up reach it
 * from other threads. Data sockets hang on Run's context, not on the session's, so links outlive a
 * lost control socket. The public fields are read without a lock, so set them before Run starts.
 */
#include "net/relay/client.h"

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/base/queue.h"

namespace quillmere::relay {
namespace {

constexpr uint64_t kControlLimit = 8'388'608;

// The id becomes part of a request path, so exactly 32 lowercase hex digits pass; 31 or 33 digits,
// or an uppercase A, are refused.
bool IsOpenId(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::shared_ptr<web::Client> RelayWeb() {
  static const std::shared_ptr<web::Client> client = [] {
    web::Options o;
    o.fastest_dial = true;
    o.log_word = "relay";
    return std::make_shared<web::Client>(o);
  }();
  return client;
}

base::Result<std::unique_ptr<web::WebSocket>> OpenOnBase(const base::Context& ctx, web::Client& client,
                                                         const std::string& base, const std::string& path,
                                                         const web::Headers& headers, bool carries_secret) {
  // The headers travel with the handshake itself, so this check has to come before Dial.
  if (carries_secret && relayaddr::PlainAndRemote(base)) {
    base::Logf("relay: %s is not encrypted: the room secret goes only over https", base);
    return base::Fail(relayaddr::Unreachable(base::Errorf("%s is not encrypted", base)));
  }
  auto ws = client.Dial(ctx, relayaddr::WS(base) + path, headers);
  if (ws) return std::move(*ws);
  const auto* answer = ws.error().As<web::AnswerDetail>();
  if (answer == nullptr) return base::Fail(relayaddr::Unreachable(ws.error()));
  const relayaddr::Answer a{answer->response.status, answer->response.reason,
                            answer->response.Header("X-Quillmere-Relay")};
  if (auto e = relayaddr::Stamped(base, a)) return base::Fail(*e);
  return base::Fail(ws.error());
}

Wait AfterSession(base::Duration lasted, base::Duration backoff) {
  // After 61 s with an 8 s back-off the wait is 1 s and the next 2 s; exactly 60 s still keeps the
  // 8 s. A 16 s wait gives 30 s next, not 32 s.
  const base::Duration wait = lasted > std::chrono::seconds(60) ? base::Duration(std::chrono::seconds(1)) : backoff;
  return {wait, std::min<base::Duration>(wait * 2, std::chrono::seconds(30))};
}

Client::~Client() { tasks_.Wait(); }

web::Headers Client::Headers() const {
  return {{"X-Pemberlock-Key", relayaddr::AccessKey()}, {"X-Room-Secret", secret}};
}

void Client::Run(const base::Context& ctx) {
  if (!web) web = RelayWeb();
  base::Duration backoff = std::chrono::seconds(1);
  bool told_unreachable = false;
  while (!ctx.Done()) {
    const auto began = base::Clock::now();
    auto st = Session(ctx);
    if (ctx.Done()) break;
    // Tried for ever, and said once: a host that is never reached from afar runs as well without the relay.
    if (!st && relayaddr::IsUnreachable(st.error()) && !std::exchange(told_unreachable, true)) {
      std::string bases;
      for (const auto& b : relay->bases()) bases += (bases.empty() ? "" : ", ") + std::string(relayaddr::Bare(b));
      base::Logf("relay: no relay answers (%s): Quillmere keeps trying; -relay \"\" runs it without the relay",
                 bases);
    }
    const Wait w = AfterSession(base::Clock::now() - began, backoff);
    base::Logf("relay: control socket down (%v); again in %s", st ? base::Error("closed") : st.error(),
               base::FormatDuration(w.wait));
    if (!ctx.SleepFor(w.wait)) break;
    backoff = w.next_backoff;
  }
  tasks_.Wait();
}

base::Status Client::Session(const base::Context& parent) {
  if (!relay) return base::Fail("no relay address");
  const base::Context session = parent.Child();
  std::unique_ptr<web::WebSocket> opened;
  std::string used;
  {
    // This limit covers the dial alone; the open socket then lives under session.
    const base::Context dial = session.WithTimeout(timing.control_dial);
    auto st = relay->Try(dial, [&](const base::Context& ctx, const std::string& base) -> base::Status {
      auto ws = OpenOnBase(ctx, *web, base, "/v1/host/" + room, Headers(), true);
      if (!ws) return base::Fail(ws.error());
      opened = std::move(*ws);
      used = base;
      return base::Ok();
    });
    dial.Cancel();
    if (!st) {
      session.Cancel();
      return st;
    }
  }
  // Shared, because conn_, the keepalive task and a Send in progress can each still hold the
  // socket when Session lets go of it.
  std::shared_ptr<web::WebSocket> ws(std::move(opened));
  ws->SetReadLimit(kControlLimit);
  {
    std::lock_guard lock(mu_);
    conn_ = ws;
  }
  base::Logf("relay: reachable from anywhere through %s (room %s\u2026)", used, room.substr(0, 8));
  // Started after conn_ is set, so ready can already Send, and on its own task, so it cannot hold
  // up the read loop below.
  if (ready) tasks_.Spawn(ready);

  auto pongs = std::make_shared<base::Queue<bool>>(1);
  base::TaskGroup keepalive;
  keepalive.Spawn([this, session, ws, pongs] {
    while (session.SleepFor(timing.ping_every)) {
      // One limit covers writing the ping and waiting for its pong: by default a relay gone silent
      // is noticed within about 35 s of the last pong.
      const base::Context limit = session.WithTimeout(timing.pong_limit);
      const std::string ping = "ping";
      if (!ws->Write(limit, true, base::AsBytes(ping))) {
        // Cancelling session is what wakes the read loop out of its pending Read.
        session.Cancel();
        return;
      }
      if (!pongs->Pop(limit)) {
        if (!session.Done()) {
          base::Log("relay: no pong");
          session.Cancel();
        }
        return;
      }
      limit.Cancel();
    }
  });

  base::Status result;
  while (true) {
    auto m = ws->Read(session);
    if (!m) {
      result = base::Fail(m.error());
      break;
    }
    if (!m->text) continue;
    if (m->data == "pong") {
      (void)pongs->Push(true);
      continue;
    }
    // Open requests are offered here too: a message that returns true for one keeps its data
    // socket from being dialled.
    if (message && message(m->data)) continue;
    auto j = base::ParseJson(m->data);
    if (!j || !j->is_object()) continue;
    auto open = j->find("open");
    if (open == j->end() || !open->is_string()) continue;
    std::string id = open->get<std::string>();
    if (!IsOpenId(id)) continue;
    const base::Context stop = parent;
    tasks_.Spawn([this, stop, id] { OpenData(stop, id); });
  }
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  ws->Drop();
  session.Cancel();
  // The keepalive task uses this object, so it must end before Session returns; the Cancel above
  // cuts short its sleep of up to ping_every.
  keepalive.Wait();
  return result;
}

void Client::OpenData(const base::Context& parent, const std::string& id) {
  const base::Context life = parent.Child();
  const base::Context dial = life.WithTimeout(timing.data_dial);
  std::unique_ptr<web::WebSocket> opened;
  auto st = relay->Try(dial, [&](const base::Context& ctx, const std::string& base) -> base::Status {
    auto ws = OpenOnBase(ctx, *web, base, "/v1/host/" + room + "/" + id, Headers(), true);
    if (!ws) return base::Fail(ws.error());
    opened = std::move(*ws);
    return base::Ok();
  });
  if (!st) {
    life.Cancel();
    base::Logf("relay: data socket: %v", st.error());
    return;
  }
  // The socket gets life, not dial, so the dial limit does not end the link. A serve that blocks
  // keeps this task running, and Run waits for it at the end.
  if (serve) serve(std::make_unique<Socket>(std::move(opened), life), "relay:" + id.substr(0, 8));
  dial.Cancel();
}

base::Status Client::Send(const base::Json& value) {
  const std::string text = base::WriteJson(value);
  std::shared_ptr<web::WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is taken under the lock: a write may last up to send_limit and would
    // otherwise block Up and the end of Session.
    ws = conn_;
  }
  if (!ws) return base::Fail("not connected to the relay");
  return ws->Write(base::Context::Background(), true, base::AsBytes(text), base::Clock::now() + timing.send_limit);
}

bool Client::Up() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

}  // namespace quillmere::relay
