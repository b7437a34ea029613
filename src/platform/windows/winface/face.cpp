/*
 * Decides for the face without touching a window: settings go to and from one JSON file, a folder
 * becomes a mutex name, and the PC's state becomes a wish to stay awake. A restart passes through
 * several of these functions: RestartWhenFree waits and closes the host, its start callback builds
 * the new copy's command with RestartArgs and RestartEnv, and that copy reads the process id back
 * with AfterPid. Nothing is kept in memory between calls.
 */
#include "platform/windows/winface/face.h"

#include <algorithm>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "core/base/unicode.h"
#include "core/crypto/hash.h"
#include "core/shown/shown.h"
#include "host/setuphost/setup_host.h"

namespace quillmere::winface {

Settings LoadSettings(const fs::path& dir) {
  Settings s;
  auto text = base::ReadFile(dir / "settings.json");
  if (!text) return s;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return s;
  // Each key is checked for itself: "anywhere": "no" keeps true, and stayAwake is still read.
  if (auto it = j->find("anywhere"); it != j->end() && it->is_boolean()) s.anywhere = it->get<bool>();
  if (auto it = j->find("stayAwake"); it != j->end() && it->is_boolean()) s.stay_awake = it->get<bool>();
  return s;
}

base::Status SaveSettings(const fs::path& dir, const Settings& s) {
  base::Json j = base::Json::object();
  j["anywhere"] = s.anywhere;
  j["stayAwake"] = s.stay_awake;
  return base::WriteFileInPlace(dir / "settings.json", base::WriteJson(j) + "\n", 0600);
}

std::string OnlyOneName(const fs::path& dir) {
  std::string path = base::PathText(dir.lexically_normal());
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') && !path.ends_with(":\\")) path.pop_back();
  path = base::ToLower(path);
  const auto digest = crypto::Sha256({base::AsBytes(path)});
  // Eight bytes give the 16 hex digits. "Local\" keeps the name within the Windows session.
  return "Local\\Quillmere-" + base::HexEncode(std::span(digest).first(8));
}

std::optional<uint32_t> AfterPid(std::string_view value) {
  // Ten digits are enough for UINT32_MAX, 4294967295, and can't overflow n; 9999999999 passes here
  // and fails the range check below.
  if (value.empty() || value.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return uint32_t(n);
}

Awake WantAwake(bool linked, bool stay_awake, std::optional<bool> on_battery, bool streaming) {
  return {linked || (stay_awake && !on_battery.value_or(false)), streaming};
}

std::vector<std::string> RestartArgs(std::span<const std::string> args) { return host::setuphost::WithoutOnceFlags(args); }

std::vector<std::string> RestartEnv(std::vector<std::string> env, uint32_t pid, std::span<const std::string> extra) {
  std::vector<std::string> set = {"QUILLMERE_AFTER=" + std::to_string(pid)};
  set.insert(set.end(), extra.begin(), extra.end());
  // Windows reads the first of two same-named variables (names in any case):
  // an inherited one would hide the value set here.
  auto name = [](std::string_view e) { return base::ToLower(e.substr(0, e.find('='))); };
  // Matched by name alone. Windows' own entries such as "=C:=C:\x" have an empty name here and
  // stay.
  std::erase_if(env, [&](const std::string& e) {
    return std::ranges::any_of(set, [&](const std::string& s) { return name(s) == name(e); });
  });
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

base::Status RestartWhenFree(const base::Context& stop, const Restart& r) {
  while (r.in_use()) {
    r.waiting();
    if (!stop.SleepFor(r.every)) return base::Ok();
  }
  r.close_host();
  base::Status started = r.start();
  // The start above is the first try, so with starts at 3 this loop adds at most two.
  for (int tried = 1; !started && tried < r.starts; tried++) {
    base::Logf("starting again: %v; trying again", started.error());
    if (!stop.SleepFor(r.every)) return base::Ok();  // this copy is ending anyway
    started = r.start();
  }
  return started;
}

std::vector<winui::Continue> ContinueList(const std::vector<ContinueEntry>& entries) {
  std::vector<winui::Continue> out;
  for (const ContinueEntry& e : entries) {
    std::string what = e.tool;
    if (!e.folder.empty()) what += " \u00b7 " + e.folder;
    // A time no clock can hold is listed at the end it points to rather than wrapped.
    const base::Time due = base::CheckedUnixTime<std::chrono::milliseconds>(e.due_unix_ms)
                               .value_or(e.due_unix_ms < 0 ? base::Time::min() : base::Time::max());
    out.push_back({e.id, shown::Line(what, 200), shown::Line(e.text, 500), due});
  }
  // Stable: entries due at the same time keep the order they came in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
  return out;
}

}  // namespace quillmere::winface
