/*
 * Reads a guard change from JSON, applies it to the stored settings and to the agents' hooks, and
 * builds the JSON that shows the resulting state. Parse leaves a field empty when it can't read
 * it, and ApplyGuard keeps the stored value for such a field. ApplyGuard works on a copy loaded
 * from disk: it tests for a stale change first, then edits hooks and fields, then saves once, and
 * reports hooks that failed only after that save. GuardState asks Status about each hook instead
 * of taking its condition from the settings.
 */
#include "agents/guard/apply.h"

#include <algorithm>

#include "agents/guard/hook.h"
#include "agents/guard/install.h"
#include "core/base/json_members.h"
#include "core/base/log.h"

namespace quillmere::agents::guard {

namespace {

template <class T>
std::optional<T> Get(const base::Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A number beyond int64_t reads as its nearest end, so a huge timeout is
    // lowered to 60 like any other too long one instead of wrapping.
    return base::WholeNumber(*it);
  } else {
    if (it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// When Command gives no line, the result is an empty string, so Status, Install and GuardState
// still get a value to pass on.
std::string HookLine(const std::string& program, std::string_view agent) {
  auto line = Command(program, agent, nullptr);
  return line ? *line : "";
}

}  // namespace

std::optional<GuardSet> GuardSet::Parse(std::string_view payload) {
  auto j = base::ParseJson(payload);
  // A missing or non-string op gives nullopt, which compares unequal to the text, so this one test
  // refuses it along with other ops.
  if (!j || !j->is_object() || Get<std::string>(*j, "op") != "guardSet") return std::nullopt;
  GuardSet s;
  s.on = Get<bool>(*j, "on");
  s.timeout = Get<int64_t>(*j, "timeout");
  s.fallback = Get<std::string>(*j, "fallback");
  s.loop = Get<bool>(*j, "loop");
  s.long_alerts = Get<bool>(*j, "long");
  s.forget = Get<bool>(*j, "forget").value_or(false);
  s.at = Get<int64_t>(*j, "at").value_or(0);
  if (const auto b = j->find("background"); b != j->end() && b->is_object()) {
    // Once background is an object it counts as given: a missing project becomes an empty key, and
    // a missing allow becomes false.
    s.background = Background{Get<std::string>(*b, "project").value_or(""), Get<bool>(*b, "allow").value_or(false)};
  }
  return s;
}

bool GuardSet::OnlyBackground() const {
  // Presence counts here, not value: {"on":false} fills on, so such a change is not background
  // only. forget is a plain bool, so false equals absent.
  return background && !on && !timeout && !fallback && !loop && !long_alerts && !forget;
}

Applied ApplyGuard(const std::filesystem::path& dir, const Places& places, const std::string& program,
                   const std::function<std::string(const std::string&)>& project, const GuardSet& change,
                   int64_t now_ms) {
  Settings s = Settings::Load(dir);
  // Must come before any hook is touched. With a stored changed_at of 2000, an at of 1 is refused,
  // 2000 passes and 0 skips the test.
  if (change.at > 0 && change.at < s.changed_at) return {false, base::Fail("It was changed on this computer since.")};
  bool changed = false;
  std::vector<std::string> problems;
  if (change.on) {
    for (const HookedAgent& agent : HookedAgents()) {
      const std::string id(agent.id), name(agent.name), file = places.Target(id);
      const std::string line = HookLine(program, id);
      if (*change.on) {
        const std::string status = Status(places, id, line);
        // Only "off" and "repair" lead to an install. A hook already "on" is not written again,
        // and an agent with status "none" is passed over.
        if (status != "off" && status != "repair") continue;
        auto created = Install(places, id, line);
        if (!created) {
          problems.push_back("Couldn't change " + name + "'s settings: " + created.error().message());
          continue;
        }
        changed = true;
        // What Install returned is kept under the file's path, because Remove is handed that same
        // note when the guard is turned off.
        if (!created->empty()) s.installed[file] = *created;
        base::Logf("guard: the hook is in %s's settings (%s)", name, file);
      } else {
        const auto note = s.installed.find(file);
        auto removed = Remove(places, id, note != s.installed.end() ? note->second : "");
        if (!removed) {
          problems.push_back("Couldn't change " + name + "'s settings: " + removed.error().message());
          continue;
        }
        s.installed.erase(file);
        if (*removed) {
          changed = true;
          base::Logf("guard: the hook is out of %s's settings (%s)", name, file);
        }
      }
    }
    // Set even if some agents failed: their sentences wait in problems, and the other agents'
    // hooks stay as changed.
    s.on = *change.on;
  }
  if (change.background) {
    std::string folder = project ? project(change.background->project) : "";
    // Without a lookup, or when it finds nothing, the key is compared with the ProjectID of each
    // stored folder, so an allowance already in the list can still be changed.
    if (folder.empty()) {
      for (const auto& known : s.background) {
        if (ProjectID(known) == change.background->project) folder = known;
      }
    }
    if (folder.empty()) return {changed, base::Fail("That project isn't known on this computer.")};
    s.SetBackground(folder, change.background->allow);
  }
  // Both ends are allowed: 0 becomes 1 and 500 becomes 60.
  if (change.timeout) s.timeout = std::clamp<int64_t>(*change.timeout, 1, 60);
  if (change.fallback) s.fallback = *change.fallback;
  if (change.loop) s.loop_alerts = *change.loop;
  if (change.long_alerts) s.long_alerts = *change.long_alerts;
  // Comes after the background step, so a change that carries both ends with an empty background
  // list.
  if (change.forget) {
    s.always.clear();
    s.background.clear();
  }
  // This stamp is what the at of a later change is compared with.
  s.changed_at = now_ms;
  if (base::Status saved = s.Save(dir); !saved) return {true, base::Fail("Couldn't keep the setting.")};
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : " ") + p;
    return {true, base::Fail(joined)};
  }
  return {true, base::Ok()};
}

base::Json GuardState(const Settings& settings, const Places& places, const std::string& program) {
  base::Json tools = base::Json::array();
  for (const HookedAgent& agent : HookedAgents()) {
    const std::string id(agent.id);
    tools.push_back({{"hook", Status(places, id, HookLine(program, id))}, {"tool", id}, {"toolName", agent.name}});
  }
  return {{"always", settings.always.size()}, {"background", settings.background.size()},
          {"fallback", settings.fallback},    {"long", settings.long_alerts},
          {"loop", settings.loop_alerts},     {"on", settings.on},
          {"timeout", settings.timeout},      {"tools", tools}};
}

}  // namespace quillmere::agents::guard
