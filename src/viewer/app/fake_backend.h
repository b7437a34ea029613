/*
 * Links::Maker gives each session a LinkProxy while Links keeps the FakeLink behind it, so a test
 * can read what a session sent even after that session is gone. Calls from the session land in
 * fields guarded by a mutex. The test plays the host by calling State, Online and Record, which
 * run the session's handler on the test's own thread. FakeSocket splits the same way: its state
 * sits in a Shared block that a test can hold beyond the socket.
 */
#pragma once
// A scripted stand-in for the viewer's link side: a store of host entries,
// links that record what they send and let a test play the host, a nearby
// list, and pairing that answers as told.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/base/bytes.h"
#include "net/web/web.h"
#include "viewer/app/ports.h"

namespace quillmere::viewer::app::testing {

struct Sent {
  uint8_t kind;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

class FakeLink : public SessionLink {
 public:
  FakeLink(std::string host, LinkHandler& handler) : host(std::move(host)), handler(handler) {}
  void Start() override {
    std::lock_guard lock(mu);
    started = true;
  }
  void Stop(bool p) override {
    std::lock_guard lock(mu);
    // The first Stop decides polite: Stop(true) followed by Stop(false) leaves it true.
    if (!stopped) polite = p;
    stopped = true;
  }
  // Succeeds and records whether or not the link was started or stopped, so an empty Taken means
  // that the session itself held back.
  base::Status Send(uint8_t kind, std::string_view payload) override {
    std::lock_guard lock(mu);
    sent.push_back({kind, std::string(payload)});
    return base::Ok();
  }
  Link::Counts Readout() override {
    std::lock_guard lock(mu);
    // The new value is built from the old before the swap: the first count restarts at zero, while
    // path and rtt_ms carry over to the next readout.
    return std::exchange(counts, {0, counts.path, counts.rtt_ms});
  }
  std::vector<Sent> Taken() {
    std::lock_guard lock(mu);
    // Empties the list, so each call returns just what was sent since the call before.
    return std::exchange(sent, {});
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // The host's side: a state, then records.
  void State(std::string phase, std::string path = "") {
    // Called without mu, because the handler may answer at once through Send, which locks it.
    handler.LinkState(viewer::LinkState{std::move(phase), "", std::move(path), false});
  }
  void Online(const std::string& path = "direct") {
    // The state goes first, so the handler already knows the "online" phase when LinkOnline comes.
    State("online", path);
    handler.LinkOnline(path);
  }
  void Record(uint8_t kind, std::string_view payload) { handler.LinkRecord(kind, base::AsBytes(payload)); }

  const std::string host;
  // Not owned. Links keeps this object past its session, so State, Online and Record need a
  // handler that is still alive.
  LinkHandler& handler;
  std::mutex mu;
  bool started = false, stopped = false, polite = false;
  std::vector<Sent> sent;
  Link::Counts counts;
};

class FakeNearby : public NearbyHosts {
 public:
  void Refresh() override {
    std::lock_guard lock(mu);
    // Counts the request and nothing more; neither the list nor the change callback is touched.
    ++refreshes;
  }
  std::vector<Nearby> List() override {
    std::lock_guard lock(mu);
    return hosts;
  }
  void OnChange(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    change = std::move(fn);
  }
  std::mutex mu;
  std::vector<Nearby> hosts;
  int refreshes = 0;
  std::function<void()> change;
};

// Pairing that answers as told; a hanging one waits for its context, as a host that never answers.
struct FakePairing {
  struct Call {
    std::string code;
    base::Json identity;
    PairTarget target;
  };
  std::mutex mu;
  std::vector<Call> calls;
  bool hang = false;

  base::Result<Host> Pair(const base::Context& ctx, Store& store, std::string_view code, const Identity& identity,
                          const PairTarget& target) {
    bool wait;
    {
      std::lock_guard lock(mu);
      calls.push_back({std::string(code), identity(), target});
      // Copied under the lock so that a hanging call waits without mu, and a test can still read
      // calls meanwhile.
      wait = hang;
    }
    if (wait) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is never true and nothing signals cv, so only the end of ctx gets past this
      // line.
      ctx.Wait(cv, l, [] { return false; });
      return base::Fail("The other computer didn't answer.");
    }
    Host h;
    // A target without an id gets a made-up one of 32 characters; otherwise the saved host keeps
    // the id that was asked for.
    h.id = target.id.empty() ? std::string(32, 'e') : target.id;
    h.name = "Studio";
    h.key = std::string(64, '1');
    if (auto st = store.Save(h); !st) return base::Fail(st.error());
    return h;
  }
};

// The session's end of a fake link; the link itself stays with the test.
class LinkProxy : public SessionLink {
 public:
  // The session owns and destroys this proxy; that only drops one share of the FakeLink.
  explicit LinkProxy(std::shared_ptr<FakeLink> l) : l_(std::move(l)) {}
  void Start() override { l_->Start(); }
  void Stop(bool polite) override { l_->Stop(polite); }
  base::Status Send(uint8_t kind, std::string_view payload) override { return l_->Send(kind, payload); }
  Link::Counts Readout() override { return l_->Readout(); }

 private:
  std::shared_ptr<FakeLink> l_;
};

// Gathers the links the App makes, and keeps them past their sessions.
struct Links {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeLink>> made;
  std::function<std::unique_ptr<SessionLink>(const std::string&, Store&, LinkHandler&)> Maker() {
    // Captures this, so the Links object must outlive every use of the returned maker.
    return [this](const std::string& host, Store&, LinkHandler& handler) {
      auto l = std::make_shared<FakeLink>(host, handler);
      std::lock_guard lock(mu);
      made.push_back(l);
      return std::make_unique<LinkProxy>(l);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return made.size();
  }
};

// A websocket whose writes a test reads back and whose reads it feeds.
class FakeSocket : public web::WebSocket {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<web::Message> written;
    std::deque<web::Message> incoming;
    bool closed = false;
    bool stall = false;  // writes wait until the socket closes
    uint16_t close_code = 0;
  };
  explicit FakeSocket(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The asynchronous pair does nothing and never calls its callbacks; messages pass through the
  // blocking Read and Write.
  void ReadAsync(base::Duration, ReadDone) override {}
  void WriteAsync(bool, std::string, base::Duration, WriteDone) override {}
  size_t Queued() override { return 0; }
  base::Result<web::Message> Read(const base::Context& ctx, base::Clock::time_point) override {
    std::unique_lock lock(s_->mu);
    // What was fed before a close is still handed out: closed fails a read only once incoming is
    // empty. The deadline is ignored.
    if (!ctx.Wait(s_->cv, lock, [&] { return !s_->incoming.empty() || s_->closed; }) || s_->incoming.empty())
      return base::Fail(base::ErrClosed());
    auto m = std::move(s_->incoming.front());
    s_->incoming.pop_front();
    return m;
  }
  base::Status Write(const base::Context& ctx, bool text, std::span<const uint8_t> data,
                     base::Clock::time_point deadline) override {
    std::unique_lock lock(s_->mu);
    if (s_->stall) {
      // The close, the deadline or the end of ctx ends this wait, and each gives the same timeout
      // error with nothing written.
      ctx.WaitFor(s_->cv, lock, deadline - base::Clock::now(), [&] { return s_->closed; });
      return base::Fail(base::ErrTimeout());
    }
    if (s_->closed) return base::Fail(base::ErrClosed());
    s_->written.push_back({text, std::string(base::AsText(data))});
    s_->cv.notify_all();
    return base::Ok();
  }
  void SetReadLimit(uint64_t) override {}
  base::Status Close(uint16_t code, std::string_view, base::Duration) override {
    CloseAsync(code, "", {}, nullptr);
    return base::Ok();
  }
  void CloseAsync(uint16_t code, std::string_view, base::Duration, WriteDone) override {
    std::lock_guard lock(s_->mu);
    // The first close keeps its code: after a close with 1000, a Drop, which passes 0, leaves 1000
    // for the test to see.
    if (!s_->closed) s_->close_code = code;
    s_->closed = true;
    // Reads and stalled writes wait on the same cv, so all of them are woken to notice the close.
    s_->cv.notify_all();
  }
  void Drop() override { CloseAsync(0, "", {}, nullptr); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmere::viewer::app::testing
