#include "agents/sessions/service.h"

#include "core/base/log.h"

namespace quillmere::agents::sessions {

using namespace std::chrono_literals;

namespace {
Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
}  // namespace

Service::Service(WindowSource windows, std::shared_ptr<TableCache> tables, std::unique_ptr<Engine> engine,
                 std::shared_ptr<Actor> actor, Pace pace)
    : windows_(std::move(windows)),
      tables_(std::move(tables)),
      engine_(std::move(engine)),
      actor_(std::move(actor)),
      pace_(pace) {}

// Actions still running hold only copies and the actor; Stop joins them too.
Service::~Service() { Stop(); }

void Service::Stop() { service_.Stop(); }

void Service::Queue(std::function<void()> fn) {
  service_.Work([fn = std::move(fn)](std::stop_token) { fn(); });
}

void Service::Every(base::Timer& timer, Duration every, void (Service::*step)()) {
  timer.ArmWork(every, [this, step](std::stop_token) { (this->*step)(); });
}

void Service::Scan() {
  if (!scanning_) return;  // stopped after this run was due
  Every(scan_, scan_every_, &Service::Scan);
  if (clients_.empty()) Adjust();
  if (scanning_) Check(true);
}

void Service::Refresh() {
  if (!scanning_ || !phone_pace_) return;
  Every(refresh_, pace_.refresh, &Service::Refresh);
  Check(false);
}

void Service::Flush() {
  if (!std::exchange(flushing_, false)) return;
  Send(false);
}

void Service::Adjust() {
  asked_.store(static_cast<int>(clients_.size()));
  if (!clients_.empty()) {
    if (!phone_pace_) {
      scanning_ = true;
      phone_pace_ = true;
      scan_every_ = pace_.scan;
      Every(scan_, pace_.scan, &Service::Scan);
      Every(refresh_, pace_.refresh, &Service::Refresh);
      Check(true);
    }
    Send(true);
    return;
  }
  const bool wanted = background_ && background_->Wanted(Now());
  if (wanted) {
    // Background pacing: full scans only, and less often.
    const bool start = !scanning_;
    if (start || phone_pace_) {
      scanning_ = true;
      phone_pace_ = false;
      scan_every_ = pace_.background;
      Every(scan_, pace_.background, &Service::Scan);
      refresh_.CancelWork();
    }
    if (start) Check(true);
    return;
  }
  if (scanning_) {
    scanning_ = false;
    phone_pace_ = false;
    scan_.CancelWork();
    refresh_.CancelWork();
    engine_->Forget();
    list_.clear();
    payload_.clear();
    logged_.clear();
    if (background_) background_->Stopped();
  }
}

void Service::Check(bool full) {
  const Time now = Now();
  bool watching = false;
  for (const auto& [client, r] : clients_) watching = watching || r.watch;
  engine_->Watch(watching);
  if (guard_.extras) {
    auto [loop, long_turns, recaps] = guard_.extras();
    engine_->SetExtras(loop, long_turns, recaps);
  }
  if (full) {
    std::vector<Window> windows;
    if (windows_) {
      auto listed = windows_();
      if (!listed) {
        if (!failing_) base::Logf("agent sessions: the desktop's windows: %v", listed.error());
      } else {
        windows = std::move(*listed);
      }
      failing_ = !listed;
    }
    auto table = tables_->Recent(1500ms);
    list_ = engine_->Scan(*table, now, windows);
  } else {
    list_ = engine_->Refresh(now);
  }
  // The guard's pending questions show as the session waiting for permission.
  Overlay(list_, guard_, now, full);
  if (background_) background_->Checked(list_, now);
  if (clients_.empty()) return;
  const std::optional<base::Json> awake = awake_ ? awake_() : std::nullopt;
  if (stopped_by_) {
    for (Session& s : list_) {
      s.stopped.clear();
      if (s.state != "working" && s.ended == Time{}) s.stopped = stopped_by_(s.found);
    }
  }
  std::optional<base::Json> state = guard_.state ? guard_.state() : std::nullopt;
  std::vector<base::Json> notices = guard_.notices ? guard_.notices() : std::vector<base::Json>{};
  payload_ = EncodeAll(list_, awake, state, notices);
  LogChanges();
  ReadScreens(now);
  Send(false);
}

void Service::LogChanges() {
  std::set<std::string> ids;
  for (const Session& s : list_) {
    const std::string id = s.ID();
    ids.insert(id);
    std::string line = Describe(false, s);
    auto it = logged_.find(id);
    if (it == logged_.end() || it->second != line) {
      base::Logf("agent sessions: %s", line);
      logged_[id] = std::move(line);
    }
  }
  for (auto it = logged_.begin(); it != logged_.end();) {
    if (ids.contains(it->first)) {
      ++it;
    } else {
      base::Logf("agent sessions: %s ended", it->first);
      it = logged_.erase(it);
    }
  }
}

void Service::Send(bool first_only) {
  if (payload_.empty()) return;
  const Time now = Now();
  const bool paced = now - sent_at_ >= pace_.flush;
  bool sent = false, due = false;
  for (auto& [client, r] : clients_) {
    std::string bytes = WithOpen(payload_, list_, r.open);
    if (r.sent.empty()) {
      client->SendAgentSessions(bytes);
      r.sent = std::move(bytes);
      continue;
    }
    if (first_only || r.sent == bytes) continue;
    if (paced) {
      client->SendAgentSessions(bytes);
      r.sent = std::move(bytes);
      sent = true;
    } else {
      due = true;
    }
  }
  if (sent) sent_at_ = now;
  if (due && !std::exchange(flushing_, true)) Every(flush_, pace_.flush - (now - sent_at_), &Service::Flush);
}

void Service::Drop(const std::shared_ptr<Client>& client) {
  if (!clients_.contains(client)) return;
  if (background_) background_->Watches(client, false);
  clients_.erase(client);
  WatchChanged();
  Adjust();
}

void Service::WatchChanged() {
  bool any = false;
  for (const auto& [c, r] : clients_) any = any || r.watch;
  if (any == watching_) return;
  watching_ = any;
  engine_->Watch(any);
  if (phone_pace_ && !clients_.empty()) Check(true);
}

void Service::Want(const std::shared_ptr<Client>& client, bool on) {
  Queue([this, client, on] {
    if (on) {
      Record& r = clients_[client];
      r.sessions = true;
      r.sent.clear();
      Adjust();
      if (background_) background_->Watches(client, true);
      return;
    }
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (it->second.watch) {
      it->second.sessions = false;
    } else {
      Drop(client);
    }
  });
}

void Service::Watch(const std::shared_ptr<Client>& client, const WatchMsg& msg) {
  Queue([this, client, msg] {
    if (msg.on) {
      const bool added = !clients_.contains(client);
      Record& r = clients_[client];
      if (!r.watch) r.sent.clear();
      r.watch = true;
      r.open = msg.open;
      WatchChanged();
      Adjust();
      if (added && background_) background_->Watches(client, true);
      Send(false);
      return;
    }
    auto it = clients_.find(client);
    if (it == clients_.end() || !it->second.watch) return;
    if (!it->second.sessions) {
      Drop(client);
      return;
    }
    it->second.watch = false;
    it->second.open.clear();
    WatchChanged();
    Send(false);
  });
}

void Service::Gone(const std::shared_ptr<Client>& client) {
  Queue([this, client] { Drop(client); });
}

void Service::UseGuard(Guard guard) {
  Queue([this, guard = std::move(guard)]() mutable { guard_ = std::move(guard); });
}

void Service::CheckFor(std::shared_ptr<Background> watcher) {
  Queue([this, watcher = std::move(watcher)]() mutable {
    background_ = std::move(watcher);
    Adjust();
  });
}

void Service::CheckAlsoFor(std::shared_ptr<Background> watcher) {
  Queue([this, watcher = std::move(watcher)]() mutable {
    if (!background_) {
      background_ = std::move(watcher);
    } else {
      background_ = std::make_shared<Both>(std::vector<std::shared_ptr<Background>>{background_, std::move(watcher)});
    }
    Adjust();
  });
}

void Service::SayAwake(std::function<std::optional<base::Json>()> fn) {
  Queue([this, fn = std::move(fn)]() mutable { awake_ = std::move(fn); });
}

void Service::SayStopped(std::function<std::string(const Found&)> fn) {
  Queue([this, fn = std::move(fn)]() mutable { stopped_by_ = std::move(fn); });
}

void Service::Reconsider() {
  Queue([this] { Adjust(); });
}

void Both::Checked(const std::vector<Session>& list, Time now) {
  for (auto& m : members_) m->Checked(list, now);
}
void Both::Stopped() {
  for (auto& m : members_) m->Stopped();
}
bool Both::Wanted(Time now) {
  bool any = false;
  for (auto& m : members_) any = m->Wanted(now) || any;  // every member is asked
  return any;
}
void Both::Watches(const std::shared_ptr<Client>& client, bool on) {
  for (auto& m : members_) m->Watches(client, on);
}

void Service::CheckAgain() {
  Queue([this] {
    if (scanning_) Check(true);
  });
}

void Service::Received(const std::shared_ptr<Client>& client, std::span<const uint8_t> data, bool controls) {
  Do action = Do::Decode(data);
  Queue([this, client, action = std::move(action), controls] { Handle(client, action, controls); });
}

void Service::Handle(const std::shared_ptr<Client>& client, Do action, bool controls) {
  if (auto it = clients_.find(client); it != clients_.end() && it->second.watch && client->Phone()) controls = true;
  std::optional<Session> session;
  for (const Session& s : list_) {
    if (s.ID() == action.id) session = s;
  }
  auto run = [this](std::function<void()> fn) { service_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); }); };
  if (action.op == "guard") {
    client->SendAgentResult(GuardDo(guard_, action).Encode());
    return;
  }
  if (action.op == "stop") {
    run([this, deny = guard_.stop, client, session, controls, action] { Stop(deny, client, session, controls, action); });
    return;
  }
  if (session && session->guard && (action.op == "answer" || action.op == "reply")) {
    Result r;
    r.id = action.id;
    r.op = action.op;
    r.message = "Answer this on the phone: Allow or Deny.";
    client->SendAgentResult(r.Encode());
    return;
  }
  if (session && !action.asked.empty() && (action.op == "answer" || action.op == "reply")) {
    session = engine_->Recheck(action.id, Now());
  }
  run([client, actor = actor_, session, controls, action] {
    Result r;
    if (actor) {
      r = actor->Act(session, controls, action);
    } else {
      r.id = action.id;
      r.op = action.op;
      r.message = "This computer doesn't know that.";
    }
    base::Logf("agent sessions: %s %s %s: ok %v, %s%s", action.op, action.id, action.key, r.ok, r.how, r.message);
    if (action.show && r.ok && r.window) {
      if (auto* follower = dynamic_cast<Follower*>(client.get())) follower->FollowWindow(*r.window);
    }
    client->SendAgentResult(r.Encode());
  });
}

}  // namespace quillmere::agents::sessions
