#pragma once
// A scripted stand-in for the viewer's link side: a store of host entries,
// links that record what they send and let a test play the host, a nearby
// list, and pairing that answers as told.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/bytes.h"
#include "viewer/app/ports.h"
#include "web/web.h"

namespace quillmere::viewer::testing {

struct Sent {
  uint8_t kind;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

class FakeLink : public SessionLink {
 public:
  FakeLink(std::string host, LinkEvents& events) : host(std::move(host)), events(events) {}
  void Start() override {
    std::lock_guard lock(mu);
    started = true;
  }
  void Stop(bool p) override {
    std::lock_guard lock(mu);
    if (!stopped) polite = p;
    stopped = true;
  }
  base::Status Send(uint8_t kind, std::string_view payload) override {
    std::lock_guard lock(mu);
    sent.push_back({kind, std::string(payload)});
    return base::Ok();
  }
  LinkReadout Readout() override {
    std::lock_guard lock(mu);
    return std::exchange(readout, {0, readout.path, readout.rtt_ms});
  }
  std::vector<Sent> Taken() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  const std::string host;
  LinkEvents& events;
  std::mutex mu;
  bool started = false, stopped = false, polite = false;
  std::vector<Sent> sent;
  LinkReadout readout;
};

class FakeStore : public HostStore {
 public:
  std::vector<base::Json> Hosts() override {
    std::lock_guard lock(mu);
    return hosts;
  }
  std::optional<base::Json> Host(const std::string& id) override {
    std::lock_guard lock(mu);
    for (const auto& h : hosts)
      if (h.value("id", "") == id) return h;
    return std::nullopt;
  }
  void Forget(const std::string& id) override {
    std::lock_guard lock(mu);
    std::erase_if(hosts, [&](const base::Json& h) { return h.value("id", "") == id; });
  }
  std::mutex mu;
  std::vector<base::Json> hosts;
};

class FakeNearby : public NearbyHosts {
 public:
  void Refresh() override {
    std::lock_guard lock(mu);
    ++refreshes;
  }
  std::vector<NearbyHost> List() override {
    std::lock_guard lock(mu);
    return hosts;
  }
  void OnChange(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    change = std::move(fn);
  }
  std::mutex mu;
  std::vector<NearbyHost> hosts;
  int refreshes = 0;
  std::function<void()> change;
};

class FakePairing : public Pairing {
 public:
  base::Result<PairTarget> ParseInput(std::string_view input) override {
    if (input.empty()) return base::Fail("Paste the pairing link, or type the computer's address.");
    PairTarget t;
    t.addresses = {std::string(input)};
    return t;
  }
  // Waits until the context ends when told to hang, as a host that never answers.
  base::Result<base::Json> Pair(const base::Context& ctx, const std::string& code, const base::Json& identity,
                                const PairTarget& target) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({code, identity, target});
    }
    if (hang) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      ctx.Wait(cv, l, [] { return false; });
      return base::Fail("Pairing was cancelled.");
    }
    return base::Json{{"id", target.id.empty() ? std::string(32, 'e') : target.id}, {"name", "Studio"}};
  }
  struct Call {
    std::string code;
    base::Json identity;
    PairTarget target;
  };
  std::mutex mu;
  std::vector<Call> calls;
  bool hang = false;
};

// Gathers the links the App makes.
struct Links {
  std::mutex mu;
  std::vector<FakeLink*> made;
  std::function<std::unique_ptr<SessionLink>(const std::string&, LinkEvents&)> Maker() {
    return [this](const std::string& host, LinkEvents& events) {
      auto l = std::make_unique<FakeLink>(host, events);
      std::lock_guard lock(mu);
      made.push_back(l.get());
      return l;
    };
  }
  FakeLink* Last() {
    std::lock_guard lock(mu);
    return made.empty() ? nullptr : made.back();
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
  void ReadAsync(base::Duration, ReadDone) override {}
  void WriteAsync(bool, std::string, base::Duration, WriteDone) override {}
  size_t Queued() override { return 0; }
  base::Result<web::Message> Read(const base::Context& ctx, base::Clock::time_point) override {
    std::unique_lock lock(s_->mu);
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
    if (!s_->closed) s_->close_code = code;
    s_->closed = true;
    s_->cv.notify_all();
  }
  void Drop() override { CloseAsync(0, "", {}, nullptr); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmere::viewer::testing
