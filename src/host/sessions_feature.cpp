#include "host/sessions_feature.h"

#include "base/bytes.h"
#include "base/json.h"
#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::host {
namespace {

namespace sessions = agents::sessions;

class LinkClient : public sessions::Client {
 public:
  explicit LinkClient(std::weak_ptr<Link> link) : link_(std::move(link)) {}
  void SendAgentSessions(const std::string& payload) override {
    if (auto l = link_.lock()) (void)l->Send(kAgentSessions, payload);
  }
  void SendAgentResult(const std::string& payload) override {
    if (auto l = link_.lock()) (void)l->Send(kAgentResult, payload);
  }
  bool Phone() const override {
    auto l = link_.lock();
    return l && l->Kind().empty();
  }

 private:
  std::weak_ptr<Link> link_;
};

std::optional<base::Json> Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::shared_ptr<sessions::Client> SessionsFeature::ClientOf(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  auto& c = clients_[link.get()];
  if (!c) c = std::make_shared<LinkClient>(link);
  return c;
}

bool SessionsFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == kClientInfo) {
    auto j = Object(payload);
    bool on = false;
    if (j) {
      auto it = j->find("agentSessions");
      on = it != j->end() && it->is_number() && it->get<double>() > 0;
    }
    {
      std::lock_guard lock(mu_);
      if (!on && !clients_.contains(link.get())) return false;
    }
    service_->Want(ClientOf(link), on);
    return false;
  }
  if (kind == kAgentWatch) {
    service_->Watch(ClientOf(link), sessions::WatchMsg::Decode(payload));
    return true;
  }
  if (kind == kAgentRequest) {
    auto j = Object(payload);
    std::string op;
    if (j) {
      auto it = j->find("op");
      if (it != j->end() && it->is_string()) op = it->get<std::string>();
    }
    // The keep-awake and guard-settings wirings have their own ops.
    if (op == "awake" || op == "guardSet") return false;
    // The link that gets the picture, and deck links, control this computer.
    service_->Received(ClientOf(link), payload, host_ && host_->Controls(*link));
    return true;
  }
  return false;
}

void SessionsFeature::Unlinked(const std::shared_ptr<Link>& link) {
  std::shared_ptr<sessions::Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(link.get());
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  service_->Gone(client);
}

sessions::Service::WindowSource SessionsFeature::WindowsOf(std::shared_ptr<apps::Shell> shell) {
  return [shell]() -> base::Result<std::vector<sessions::Window>> {
    std::vector<sessions::Window> out;
    if (!shell->Available()) return out;
    auto listed = shell->ListWindows();
    if (!listed) return tl::unexpected(listed.error());
    out.reserve(listed->windows.size());
    for (const apps::Window& w : listed->windows) {
      out.push_back({.id = w.id, .pid = static_cast<int>(w.pid), .app_name = w.app_name, .app_id = w.app,
                     .title = w.title, .focused = w.focused});
    }
    return out;
  };
}

sessions::Guard SessionsFeature::GuardOf(const std::shared_ptr<guard::Desk>& desk) {
  sessions::Guard g;
  g.question = [desk](const std::string& id) -> std::optional<base::Json> {
    auto w = desk->Question(id);
    if (!w) return std::nullopt;
    return w->ToJson();
  };
  g.checked = [desk](const std::set<std::string>& ids, base::Time at) {
    desk->Checked(ids, std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  };
  g.notices = [desk] {
    std::vector<base::Json> out;
    for (const guard::Notice& n : desk->Guarded()) out.push_back(n.ToJson());
    return out;
  };
  g.answer = [desk](const sessions::Do& action) {
    sessions::Result r;
    r.id = action.id;
    r.op = "guard";
    base::Status answered = desk->Answer(action.id, action.asked, action.decision);
    if (!answered) {
      r.message = answered.error().message();
      r.moved = answered.error().Is(guard::ErrMovedOn());
    }
    r.ok = static_cast<bool>(answered);
    return r;
  };
  g.stop = [desk](const std::string& id) { return desk->Stop(id); };
  return g;
}

}  // namespace quillmere::host
