/*
 * Turns a phone's setting payload into a Setting and keeps the settings and left alerts of all
 * devices in one JSON file. The two readers differ in strictness: Parse answers a bad payload with
 * defaults, while ReadStore gives up on the whole file at the first member of a wrong type.
 * Changes to a Store stay in memory until Save, which writes the full state each time. Whether a
 * stored setting still counts is worked out on asking, from its stamp, so an outdated one stays in
 * the file until it is replaced or forgotten.
 */
#include "agents/away/settings.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::agents::away {
namespace {

using base::Json;

// The match is exact, so "ALL" or "sometimes" becomes "off". ReadStore uses it too: an unknown
// level in the file is no error.
Level Known(const Level& level) { return level == "needs" || level == "all" ? level : "off"; }

// The members a stored object may hold: absent or null, or the one type.
base::Result<std::string> TextOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("%s is not a string", key);
  return it->get<std::string>();
}

// A missing number reads as 0, but 1.0 is refused because JSON keeps it as a float.
base::Result<int64_t> NumberOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return base::Failf("%s is not a whole number", key);
  return it->get<int64_t>();
}

base::Result<bool> FlagOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return base::Failf("%s is not true or false", key);
  return it->get<bool>();
}

struct Read {
  std::map<std::string, Said> devices;
  std::vector<Left> left;
};

// All or nothing: the caller gets every entry or an error, never the part read so far. Null
// entries are skipped and so vanish at the next save. The "v" of the file is not looked at.
base::Result<Read> ReadStore(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  Read out;
  if (j->is_null()) return out;
  if (!j->is_object()) return base::Fail("not an object");
  if (auto it = j->find("devices"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("devices is not an object");
    for (const auto& [id, d] : it->items()) {
      if (d.is_null()) continue;
      if (!d.is_object()) return base::Failf("device %s is not an object", id);
      auto agents = TextOf(d, "agents");
      auto notices = FlagOf(d, "notices");
      auto at = NumberOf(d, "at");
      if (!agents) return base::Fail(agents.error());
      if (!notices) return base::Fail(notices.error());
      if (!at) return base::Fail(at.error());
      out.devices[id] = Said{{Known(*agents), *notices}, *at};
    }
  }
  if (auto it = j->find("left"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("left is not a list");
    for (const Json& e : *it) {
      if (e.is_null()) continue;
      if (!e.is_object()) return base::Fail("a left entry is not an object");
      auto id = TextOf(e, "id");
      auto session = TextOf(e, "session");
      auto device = TextOf(e, "device");
      auto at = NumberOf(e, "at");
      if (!id || !session || !device || !at) return base::Fail("a left entry has a member of the wrong type");
      // posting and over are not in the file and start as false.
      out.left.push_back(Left{*id, *session, *device, *at});
    }
  }
  return out;
}

}  // namespace

// Once "v" fits, the two members are judged apart: "agents" of "ALL" with "notices" true gives
// ("off", true).
Setting Parse(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return {};
  // "v" must be written as the one character 1: 1.0, "1" and 2 are not it.
  auto v = j->find("v");
  // The type test must come before get, which would throw on a string and turn 1.0 into 1.
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != 1) return {};
  Setting s;
  if (auto a = j->find("agents"); a != j->end() && a->is_string()) s.agents = Known(a->get<std::string>());
  if (auto n = j->find("notices"); n != j->end() && n->is_boolean()) s.notices = n->get<bool>();
  return s;
}

Setting Said::Asks(int64_t now_ms) const {
  // The distance from the stamp without its sign: a stamp 10 days ahead of now counts as 10 days
  // away and still holds, one exactly 30 days off does not.
  const int64_t away = now_ms > at ? now_ms - at : at - now_ms;
  if (away >= kSettingMs) return {};
  return setting;
}

Store Store::Open(const std::filesystem::path& folder) {
  Store s;
  if (folder.empty()) return s;
  s.path_ = folder / kFile;
  base::RemoveLeftovers(s.path_);
  auto text = base::ReadFile(s.path_);
  // A file that isn't there yet ends here too, without a log line.
  if (!text) return s;
  auto read = ReadStore(*text);
  if (!read) {
    base::Logf("away alerts: %s can't be read (%v): starting again", kFile, read.error());
    return s;
  }
  s.devices = std::move(read->devices);
  s.left = std::move(read->left);
  return s;
}

// The set both sorts the ids and merges a device that has a setting as well as left entries.
std::vector<std::string> Store::Ids() const {
  std::set<std::string> ids;
  for (const auto& [id, said] : devices) ids.insert(id);
  for (const Left& l : left) ids.insert(l.device);
  return {ids.begin(), ids.end()};
}

bool Store::Forget(const std::string& device) {
  const bool had = devices.erase(device) > 0;
  // Drop stands before had so that it runs in either case; the other way round, a device with a
  // setting would keep its left entries.
  return Drop([&](const Left& l) { return l.device == device; }) || had;
}

bool Store::Drop(const std::function<bool(const Left&)>& test) {
  const size_t before = left.size();
  std::erase_if(left, test);
  return left.size() != before;
}

void Store::Save() const {
  if (path_.empty()) return;
  Json out = Json::object();
  out["v"] = 1;
  Json devs = Json::object();
  for (const auto& [id, said] : devices) {  // the map keeps the ids ascending
    devs[id] = Json{{"agents", said.setting.agents}, {"notices", said.setting.notices}, {"at", said.at}};
  }
  out["devices"] = std::move(devs);
  // With no alerts out the member is missing altogether, which ReadStore takes as an empty list.
  if (!left.empty()) {
    Json list = Json::array();
    for (const Left& l : left) list.push_back(Json{{"id", l.id}, {"session", l.session}, {"device", l.device}, {"at", l.at}});
    out["left"] = std::move(list);
  }
  // A failed write leaves the store in memory as it was, so a later save can still bring the file
  // up to date.
  if (base::Status st = base::WriteJsonFile(path_, out, base::JsonStyle{}); !st) {
    base::Logf("away alerts: %s: %v", kFile, st.error());
  }
}

}  // namespace quillmere::agents::away
