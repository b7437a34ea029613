/*
 * Turns the activity records into the JSON that phones receive. Each ToJson builds one object, and
 * the larger ones, Ask and Page, call the others for their parts. Empty texts and lists go through
 * PutText and PutList, which leave the key out, so a reader has to treat a missing key as empty.
 */
#include "agents/activity/records.h"

namespace quillmere::agents::activity {

namespace {

using base::Json;

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// An empty list adds no key at all, not an empty array.
template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  Json arr = Json::array();
  for (const auto& item : list) {
    // Strings and ready JSON go in as they are, which lets Page::helpers share this path; other
    // types need a ToJson overload declared in records.h.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Json>) {
      arr.push_back(item);
    } else {
      arr.push_back(ToJson(item));
    }
  }
  j[key] = std::move(arr);
}

}  // namespace

Json ToJson(const Choice& c) {
  Json j = Json::object();
  j["key"] = c.key;
  j["label"] = c.label;
  if (c.words) j["words"] = true;
  return j;
}

Json ToJson(const Option& o) {
  Json j = Json::object();
  PutText(j, "detail", o.detail);
  j["label"] = o.label;
  return j;
}

Json ToJson(const Wants& w) {
  Json j = Json::object();
  j["kind"] = w.kind;
  PutText(j, "what", w.what);
  return j;
}

Json ToJson(const Ask& a) {
  Json j = Json::object();
  PutList(j, "choices", a.choices);
  if (a.doing) j["doing"] = ToJson(*a.doing);
  PutText(j, "from", a.from);
  // Tests whether a value is present, not whether it is nonzero: a highlighted index of 0 is
  // written. The same holds for multi below, where false is an answer of its own.
  if (a.highlighted) j["highlighted"] = *a.highlighted;
  PutText(j, "id", a.id);
  j["kind"] = a.kind;
  if (a.multi) j["multi"] = *a.multi;
  PutList(j, "options", a.options);
  if (a.several) j["several"] = true;
  PutText(j, "text", a.text);
  return j;
}

Json ToJson(const Action& a) {
  Json j = Json::object();
  j["at"] = a.at;
  if (a.failed) j["failed"] = true;
  j["kind"] = a.kind;
  PutText(j, "what", a.what);
  return j;
}

Json ToJson(const Step& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["text"] = s.text;
  return j;
}

Json ToJson(const Doing& d) {
  Json j = Json::object();
  j["kind"] = d.kind;
  j["since"] = d.since;
  PutText(j, "what", d.what);
  return j;
}

Json ToJson(const Context& c) {
  Json j = Json::object();
  // Only size may be missing; used is written even when it is 0.
  if (c.size != 0) j["size"] = c.size;
  j["used"] = c.used;
  return j;
}

Json ToJson(const TestResult& t) {
  Json j = Json::object();
  j["ok"] = t.ok;
  j["runs"] = t.runs;
  j["what"] = t.what;
  return j;
}

// Only id is certain to be there: a page with nothing but the id "s1" becomes {"id":"s1"}.
Json ToJson(const Page& p) {
  Json j = Json::object();
  PutList(j, "actions", p.actions);
  if (p.ask) j["ask"] = ToJson(*p.ask);
  PutList(j, "files", p.files);
  PutList(j, "helpers", p.helpers);
  j["id"] = p.id;
  PutList(j, "plan", p.plan);
  return j;
}

}  // namespace quillmere::agents::activity
