#include "host/guard_feature.h"

#include "agents/sessions/service.h"
#include "base/json.h"
#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::host {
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

std::shared_ptr<GuardFeature> GuardFeature::Attach(Host& host, std::shared_ptr<guard::Desk> desk) {
  auto feature = std::make_shared<GuardFeature>(desk);
  std::weak_ptr<GuardFeature> weak = feature;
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

bool GuardFeature::Hearable() const {
  std::lock_guard lock(mu_);
  return !links_.empty();
}

std::string GuardFeature::List() const {
  Json sessions = Json::array();
  for (const guard::Desk::Waiting& w : desk_->Pending()) {
    Json s = Json::object();
    s["front"] = false;
    s["guard"] = agents::sessions::MaskedQuestion(w.wire.ToJson());
    s["id"] = w.session;
    s["since"] = w.wire.since;
    s["state"] = "waiting";
    s["tool"] = w.tool;
    s["toolName"] = guard::ToolName(w.tool);
    s["via"] = "hook";
    s["waitingFor"] = "permission";
    sessions.push_back(std::move(s));
  }
  Json list = Json::object();
  Json guarded = Json::array();
  for (const guard::Notice& n : desk_->Guarded()) guarded.push_back(n.ToJson());
  if (!guarded.empty()) list["guarded"] = std::move(guarded);
  list["sessions"] = std::move(sessions);
  list["v"] = 1;
  return Marshal(list);
}

void GuardFeature::Changed() {
  std::set<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links = links_;
  }
  if (links.empty() || !lists) return;
  const std::string payload = List();
  for (const auto& link : links) (void)link->Send(kAgentSessions, payload);
}

void GuardFeature::Linked(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard lock(mu_);
    links_.insert(link);
  }
  if (lists && !desk_->Pending().empty()) (void)link->Send(kAgentSessions, List());
}

void GuardFeature::Unlinked(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  links_.erase(link);
}

bool GuardFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != kAgentRequest) return false;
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
    if (answered.error().Is(guard::ErrMovedOn())) result["moved"] = true;
  }
  result["ok"] = static_cast<bool>(answered);
  result["op"] = "guard";
  (void)link->Send(kAgentResult, Marshal(result));
  return true;
}

}  // namespace quillmere::host
