#include "agents/guard/feature.h"

#include "agents/sessions/service.h"
#include "base/json.h"
#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::guard {
namespace {

using base::Json;

// The session records' writing: no HTML escaping, and every "/" as "\/".
std::string Marshal(const Json& value) {
  std::string s = base::WriteJson(value, base::kJsonPhone);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<Feature> Feature::Attach(host::Host& host, std::shared_ptr<Desk> desk, bool lists) {
  auto feature = std::make_shared<Feature>(desk, lists);
  std::weak_ptr<Feature> weak = feature;
  desk->hearable = [weak] {
    auto f = weak.lock();
    return f && f->Hearable();
  };
  desk->changed = [weak] {
    if (auto f = weak.lock()) f->Changed();
  };
  host.AddFeature(feature);
  return feature;
}

bool Feature::Hearable() const {
  std::lock_guard lock(mu_);
  return !peers_.empty();
}

std::string Feature::List() const {
  Json sessions = Json::array();
  for (const Desk::Waiting& w : desk_->Pending()) {
    Json s = Json::object();
    s["front"] = false;
    s["guard"] = agents::sessions::MaskedQuestion(w.wire.ToJson());
    s["id"] = w.session;
    s["since"] = w.wire.since;
    s["state"] = "waiting";
    s["tool"] = w.tool;
    s["toolName"] = ToolName(w.tool);
    s["via"] = "hook";
    s["waitingFor"] = "permission";
    sessions.push_back(std::move(s));
  }
  Json list = Json::object();
  Json guarded = Json::array();
  for (const Notice& n : desk_->Guarded()) guarded.push_back(n.ToJson());
  if (!guarded.empty()) list["guarded"] = std::move(guarded);
  list["sessions"] = std::move(sessions);
  list["v"] = 1;
  return Marshal(list);
}

void Feature::Changed() {
  std::set<std::shared_ptr<host::Peer>> peers;
  {
    std::lock_guard lock(mu_);
    peers = peers_;
  }
  if (peers.empty() || !lists_) return;
  const std::string payload = List();
  for (const auto& peer : peers) (void)peer->Send(host::kAgentSessions, payload);
}

void Feature::Linked(const std::shared_ptr<host::Peer>& peer) {
  {
    std::lock_guard lock(mu_);
    peers_.insert(peer);
  }
  if (lists_ && !desk_->Pending().empty()) (void)peer->Send(host::kAgentSessions, List());
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != host::kAgentRequest) return false;
  auto request = base::ParseJson(base::AsText(payload));
  if (!request || !request->is_object()) return false;
  auto text = [&](const char* key) {
    auto it = request->find(key);
    return it != request->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("op") != "guard") return false;
  Json result = Json::object();
  result["id"] = text("id");
  base::Status answered = desk_->Answer(text("id"), text("asked"), text("decision"));
  if (!answered) {
    result["message"] = answered.error().message();
    if (answered.error().Is(ErrMovedOn())) result["moved"] = true;
  }
  result["ok"] = static_cast<bool>(answered);
  result["op"] = "guard";
  (void)peer->Send(host::kAgentResult, Marshal(result));
  return true;
}

}  // namespace quillmere::guard
