/*
 * Turns the guard's stored choices into JSON text and back, and answers whether a step or a
 * background folder has been allowed. Load hands the file's text to Decode, which lays each usable
 * value over the defaults; Save writes what Encode returns. Both directions pass through
 * Normalise, so an out-of-range value neither comes in nor goes out. Allow and SetBackground
 * change only the object in memory, so a caller must Save before another Load can see the change.
 */
#include "agents/guard/settings.h"

#include <algorithm>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/private/private.h"

namespace quillmere::agents::guard {
namespace {

using base::Json;

// A missing key, a value that ok rejects or a failed conversion leaves field as it was, so the
// default stands. The ok check comes first so that a value of another type, such as 2.5 for
// timeout, is never converted.
template <class T, class F>
void Take(const Json& obj, const char* key, T& field, F ok) {
  auto it = obj.find(key);
  if (it == obj.end() || !ok(*it)) return;
  try {
    field = it->template get<T>();
  } catch (const Json::exception&) {
  }
}

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& dir) { return dir / "guard.json"; }

void Settings::Normalise() {
  // Out-of-range minutes go back to 10, not to the nearest bound: 61 gives 10, not 60.
  if (timeout < 1 || timeout > 60) timeout = 10;
  if (fallback != "computer") fallback = "deny";
}

Settings Settings::Decode(std::string_view text) {
  Settings s;
  auto parsed = base::ParseJson(text);
  if (parsed && parsed->is_object()) {
    const Json& j = *parsed;
    if (auto it = j.find("always"); it != j.end() && it->is_array()) {
      // The list is built aside and moved in only when every element is an object; one stray
      // element drops the whole list. A wrong field inside an object only leaves that field at its
      // default.
      std::vector<AlwaysEntry> list;
      bool good = true;
      for (const Json& e : *it) {
        if (!e.is_object()) {
          good = false;
          break;
        }
        AlwaysEntry a;
        Take(e, "at", a.at, [](const Json& v) { return v.is_number_integer(); });
        Take(e, "dir", a.dir, [](const Json& v) { return v.is_string(); });
        Take(e, "risk", a.risk, [](const Json& v) { return v.is_string(); });
        Take(e, "what", a.what, [](const Json& v) { return v.is_string(); });
        list.push_back(std::move(a));
      }
      if (good) s.always = std::move(list);
    }
    if (auto it = j.find("background"); it != j.end() && it->is_array()) {
      std::vector<std::string> list;
      bool good = std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); });
      if (good)
        for (const Json& v : *it) list.push_back(v.get<std::string>());
      if (good) s.background = std::move(list);
    }
    Take(j, "changedAt", s.changed_at, [](const Json& v) { return v.is_number_integer(); });
    Take(j, "fallback", s.fallback, [](const Json& v) { return v.is_string(); });
    if (auto it = j.find("installed"); it != j.end() && it->is_object()) {
      std::map<std::string, std::string> m;
      bool good = true;
      for (auto& [k, v] : it->items()) {
        if (!v.is_string()) {
          good = false;
          break;
        }
        m[k] = v.get<std::string>();
      }
      if (good) s.installed = std::move(m);
    }
    Take(j, "long", s.long_alerts, [](const Json& v) { return v.is_boolean(); });
    Take(j, "loop", s.loop_alerts, [](const Json& v) { return v.is_boolean(); });
    Take(j, "on", s.on, [](const Json& v) { return v.is_boolean(); });
    Take(j, "timeout", s.timeout, [](const Json& v) { return v.is_number_integer(); });
  }
  s.Normalise();
  return s;
}

Settings Settings::Load(const std::filesystem::path& dir) {
  auto text = base::ReadFile(SettingsPath(dir));
  if (!text) return Settings{};
  return Decode(*text);
}

std::string Settings::Encode() const {
  Settings n = *this;
  n.Normalise();
  Json j = Json::object();
  Json always = Json::array();
  for (const AlwaysEntry& a : n.always)
    always.push_back(Json{{"at", a.at}, {"dir", a.dir}, {"risk", a.risk}, {"what", a.what}});
  j["always"] = std::move(always);
  Json background = Json::array();
  for (const std::string& b : n.background) background.push_back(b);
  j["background"] = std::move(background);
  j["changedAt"] = n.changed_at;
  j["fallback"] = n.fallback;
  if (!n.installed.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : n.installed) m[k] = v;
    j["installed"] = std::move(m);
  }
  j["long"] = n.long_alerts;
  j["loop"] = n.loop_alerts;
  j["on"] = n.on;
  j["timeout"] = n.timeout;
  base::JsonStyle style = base::kJsonFile;
  style.final_newline = true;
  return base::WriteJson(j, style);
}

base::Status Settings::Save(const std::filesystem::path& dir) const {
  if (base::Status s = private_::Folder(dir); !s) return s;
  return base::WriteFileAtomic(SettingsPath(dir), Encode(), 0600);
}

bool Settings::BackgroundAllowed(const std::string& dir) const {
  return std::find(background.begin(), background.end(), dir) != background.end();
}

bool Settings::Allowed(const std::string& dir, const std::vector<Finding>& findings) const {
  // Without this line the loop would have nothing to refuse, and a step with no findings would
  // count as allowed.
  if (findings.empty()) return false;
  for (const Finding& f : findings) {
    bool held = std::any_of(always.begin(), always.end(), [&](const AlwaysEntry& a) {
      return a.dir == dir && a.risk == f.risk && a.what == f.what;
    });
    if (!held) return false;
  }
  return true;
}

void Settings::Allow(int64_t at, const std::string& dir, const std::string& risk, const std::string& what) {
  // The time is left out of the comparison, so allowing the same step again keeps the entry and
  // its first time.
  bool held = std::any_of(always.begin(), always.end(), [&](const AlwaysEntry& a) {
    return a.dir == dir && a.risk == risk && a.what == what;
  });
  if (!held) always.push_back(AlwaysEntry{at, dir, risk, what});
  // New entries go at the end, so the front is the oldest: with 201 entries, one is dropped.
  if (always.size() > kMaxAlways) always.erase(always.begin(), always.end() - kMaxAlways);
}

void Settings::SetBackground(const std::string& dir, bool allow) {
  // Removing every copy first keeps a folder from being listed twice, and allowing it again moves
  // it to the newest end, away from the trimming below.
  std::erase(background, dir);
  if (allow) background.push_back(dir);
  if (background.size() > kMaxBackground)
    background.erase(background.begin(), background.end() - kMaxBackground);
}

}  // namespace quillmere::agents::guard
