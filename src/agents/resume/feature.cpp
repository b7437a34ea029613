/*
 * Ties the continue service to the limits feature and the sessions service through small adapters
 * and callbacks, and hands phones' continue edits to it. StartService builds the service, fills in
 * what it asks of the others, registers what the others ask of it, and starts it last. Edits come
 * in through Received, which has the limits service resend after each one the continue service
 * accepts.
 */
#include "agents/resume/feature.h"

#include "core/base/bytes.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::resume {

namespace {

class LimitsOf final : public Limits {
 public:
  explicit LimitsOf(std::shared_ptr<agents::limits::Feature> f) : f_(std::move(f)) {}
  bool Ask() override {
    if (!f_->service().st->AskOn()) return false;
    f_->service().a->Refresh();  // pokes the prober; never waits for it
    return true;
  }
  void Changed() override { f_->service().Resend(); }
  agents::limits::HoldAnswer Hold(const std::string& account) override { return f_->service().st->HoldOf(account); }
  bool Watching(const std::string& device) override { return f_->service().Watching(device); }

 private:
  const std::shared_ptr<agents::limits::Feature> f_;
};

// Holds the sessions service weakly, so it doesn't keep it alive. Once that service is gone,
// CheckNow returns without calling fn, so a caller can't count on an answer.
class SessionsOf final : public Checker {
 public:
  explicit SessionsOf(std::weak_ptr<agents::sessions::Service> s) : s_(std::move(s)) {}
  void CheckNow(std::function<void(agents::sessions::SessionsNow)> fn) override {
    if (auto s = s_.lock()) s->CheckNow(std::move(fn));
  }

 private:
  const std::weak_ptr<agents::sessions::Service> s_;
};

}  // namespace

std::shared_ptr<Service> StartService(const Wiring& w) {
  if (w.worker || !w.limits || !w.sessions) return nullptr;
  auto service = std::make_shared<Service>(w.dir);
  service->limits = std::make_shared<LimitsOf>(w.limits);
  service->sessions = std::make_shared<SessionsOf>(w.sessions);
  auto stops = std::make_shared<Stops>();
  agents::limits::Service* lim = &w.limits->service();
  // The sessions service asks these from its own task, which may run on
  // while the program stops: the limits are held weakly.
  const std::weak_ptr<agents::limits::Service> weak_limits = w.limits->weak_service();
  stops->folders = [weak_limits]() -> agents::limits::Folders {
    const auto l = weak_limits.lock();
    return l ? l->w->Watched() : agents::limits::Folders{};
  };
  stops->signed_in = [weak_limits]() -> std::map<std::string, agents::limits::SignIn> {
    const auto l = weak_limits.lock();
    return l ? l->st->SignIns() : std::map<std::string, agents::limits::SignIn>{};
  };
  stops->episode = [weak_limits](const std::string& account) -> int64_t {
    const auto l = weak_limits.lock();
    return l ? l->st->HoldOf(account).view.episode : 0;
  };
  stops->zone = [] { return agents::limits::ProcessZone(); };
  service->stops = stops;
  service->locked = w.locked;
  service->idle = w.idle;
  // The raw sender pointer is captured, so the sender must outlive the service. Without a sender
  // the callback stays unset.
  if (w.mail != nullptr) service->mail = [mail = w.mail](mailbox::Note n) { mail->Leave(std::move(n)); };
  service->name = w.name;
  // The limits snapshot carries the book's list; the session list names what stopped each session.
  lim->st->SetContinues([weak = std::weak_ptr(service)](int64_t now) {
    // The service holds the limits feature through LimitsOf, so a strong pointer kept here could
    // close a cycle that frees neither. With the service gone the list is empty.
    auto s = weak.lock();
    return s ? s->Wire(now) : base::Json::array();
  });
  // Shares ownership of stops, so the callback stays valid even after the service is gone.
  w.sessions->SayStopped([stops](const agents::sessions::Found& f) { return stops->StoppedBy(f); });
  service->Start();
  return service;
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kContinueEdit) return false;
  if (!service_->Edit(peer->DeviceId(), base::AsText(payload))) return false;  // the limits feature's own edit
  limits_->service().Resend();
  return true;
}

}  // namespace quillmere::agents::resume
