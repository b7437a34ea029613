#include "agents/sessions/wire.h"

#include "core/base/bytes.h"
#include "core/base/json_members.h"

#include <chrono>

namespace quillmere::agents::sessions {

using base::Json;

namespace {

int64_t Millis(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

void Put(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

std::optional<Json> ParseObject(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

Json SessionJson(const Session& s) {
  Json o = Json::object();
  if (s.alert) {
    Json a = Json::object();
    if (s.alert->count != 0) a["count"] = s.alert->count;
    a["id"] = s.alert->id;
    a["kind"] = s.alert->kind;
    if (s.alert->minutes != 0) a["minutes"] = s.alert->minutes;
    a["since"] = s.alert->since;
    if (s.alert->usual != 0) a["usual"] = s.alert->usual;
    Put(a, "what", s.alert->what);
    o["alert"] = std::move(a);
  }
  Put(o, "answer", s.answer);
  if (s.app) {
    Json app = Json::object();
    app["bundleId"] = s.app->bundle_id;
    app["name"] = s.app->name;
    o["app"] = std::move(app);
  }
  Put(o, "command", s.command);
  Put(o, "dir", s.Folder());
  if (s.ended != Time{}) o["ended"] = Millis(s.ended);
  o["front"] = s.front;
  if (s.guard) o["guard"] = *s.guard;
  o["id"] = s.ID();
  if (s.recap) o["recap"] = *s.recap;
  o["since"] = Millis(s.since);
  o["state"] = s.state;
  Put(o, "stopped", s.stopped);
  Put(o, "title", s.title);
  o["tool"] = s.found.tool ? s.found.tool->id : std::string();
  o["toolName"] = s.found.tool ? s.found.tool->name : std::string();
  o["via"] = s.via;
  Put(o, "waitingFor", s.waiting_for);
  return o;
}

}  // namespace

std::string Marshal(const Json& value) {
  std::string s = base::WriteJson(value, base::kJsonPhone);
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string Result::Encode() const {
  Json o = Json::object();
  Put(o, "how", how);
  o["id"] = id;
  if (length != 0) o["length"] = length;
  Put(o, "message", message);
  if (moved) o["moved"] = true;
  o["ok"] = ok;
  o["op"] = op;
  if (typed) o["typed"] = *typed;
  return Marshal(o);
}

Do Do::Decode(std::span<const uint8_t> payload) {
  Do d;
  auto j = ParseObject(payload);
  if (!j) return d;
  d.id = base::MemberText(*j, "id");
  d.op = base::MemberText(*j, "op");
  d.decision = base::MemberText(*j, "decision");
  d.key = base::MemberText(*j, "key");
  d.text = base::MemberText(*j, "text");
  d.first = base::MemberText(*j, "first");
  d.asked = base::MemberText(*j, "asked");
  d.label = base::MemberText(*j, "label");
  d.show = base::MemberFlag(*j, "show");
  return d;
}

WatchMsg WatchMsg::Decode(std::span<const uint8_t> payload) {
  WatchMsg w;
  auto j = ParseObject(payload);
  if (!j) return w;
  w.on = base::MemberFlag(*j, "on");
  w.open = base::MemberText(*j, "open");
  w.look = base::MemberFlag(*j, "look");
  w.disk = base::MemberFlag(*j, "disk");
  return w;
}

std::string EncodeAll(const std::vector<Session>& list, const std::optional<Json>& awake,
                      const std::optional<Json>& guard_state, const std::vector<Json>& notices) {
  Json o = Json::object();
  if (awake) o["awake"] = *awake;
  if (guard_state) o["guard"] = *guard_state;
  if (!notices.empty()) o["guarded"] = Json(notices);
  Json sessions = Json::array();
  for (const Session& s : list) sessions.push_back(SessionJson(s));
  o["sessions"] = std::move(sessions);
  o["v"] = 1;
  return Marshal(o);
}

std::string WithOpen(const std::string& payload, const std::vector<Session>& list, const std::string& open) {
  if (open.empty()) return payload;
  auto it = std::find_if(list.begin(), list.end(), [&](const Session& s) { return s.ID() == open; });
  if (it == list.end()) return payload;
  const size_t at = payload.find("\"sessions\":");
  if (at == std::string::npos) return payload;
  Json page = Json::object();
  if (it->detail) {
    agents::activity::Page p = it->detail->page;
    p.id = open;
    page = agents::activity::ToJson(p);
  } else {
    page["id"] = open;
  }
  return payload.substr(0, at) + "\"open\":" + Marshal(page) + "," + payload.substr(at);
}

}  // namespace quillmere::agents::sessions
