/*
 * Turns the words after `guard` into one change, applies it, then reports the guard's state from
 * what is on disk. All words are read before anything is touched, so a mistake in the last one
 * leaves the settings and hooks as they were. The hook status of the agents is taken before and
 * after the change, and the difference tells which hooks were added or removed. Without words,
 * only the report runs.
 */
#include "cmd/quillmere-host/guard_command.h"

#include <chrono>
#include <filesystem>
#include <map>

#include "agents/guard/apply.h"
#include "agents/guard/env_platform.h"
#include "agents/guard/hook.h"
#include "agents/guard/install.h"
#include "core/base/home.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::cmd {

namespace {

// The change the words ask for, or what is wrong with them.
base::Result<agents::guard::GuardSet> ReadWords(const std::vector<std::string>& words) {
  // Only the settings that are named get filled in. Words are taken in order and a later one
  // overwrites an earlier one, so `off on` ends as on.
  agents::guard::GuardSet change;
  // The optional separates "not a valid word" from "off": callers test whether it holds a value,
  // so off is accepted even though its value is false.
  const auto on_off = [](const std::string& w) -> std::optional<bool> {
    if (w == "on") return true;
    if (w == "off") return false;
    return std::nullopt;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "on" || w == "off") {
      change.on = w == "on";
    } else if (w == "forget") {
      change.forget = true;
    } else if (w == "timeout" && has_value) {
      const std::string& v = words[++i];
      // Checked before std::stoi, which throws on text without a number and would read "5m" as 5.
      // With at most two digits it can't overflow either: "100" and "-5" are refused here, "0" and
      // "61" by the range check, and "05" counts as 5.
      const bool whole = !v.empty() && v.size() <= 2 && v.find_first_not_of("0123456789") == std::string::npos;
      if (!whole || std::stoi(v) < 1 || std::stoi(v) > 60) {
        return base::Failf("timeout %q: give the minutes as a whole number from 1 to 60", v);
      }
      const int minutes = std::stoi(v);
      change.timeout = minutes;
    } else if (w == "fallback" && has_value && (words[i + 1] == "deny" || words[i + 1] == "computer")) {
      // The condition only looked at the next word; ++i now consumes it, so the loop doesn't read
      // it again as a word of its own.
      change.fallback = words[++i];
    } else if ((w == "loop" || w == "long") && has_value && on_off(words[i + 1])) {
      (w == "loop" ? change.loop : change.long_alerts) = on_off(words[++i]);
    } else if (w == "timeout" || w == "fallback" || w == "loop" || w == "long") {
      // Reached by a known word whose value is missing or not accepted: `loop` alone gives "loop
      // needs a value", and `loop maybe` says that "maybe" isn't a value it takes. words[i + 1] is
      // read only when it exists.
      return base::Failf("%s %s", w, has_value ? base::Sprintf("%q isn't a value it takes", words[i + 1])
                                               : std::string("needs a value"));
    } else {
      return base::Fail(NotItsWord(w));
    }
  }
  return change;
}

}  // namespace

int GuardCommand(const Invocation& inv) {
  auto change = ReadWords(inv.args);
  if (!change) return UsageError(inv, "guard", change.error().message());
  const std::filesystem::path& dir = inv.flags.dir;
  if (dir.empty()) {
    inv.err << kNoDataFolder << "\n";
    return kExitFailed;
  }
  const std::filesystem::path home = base::HomeFolder();
  // With a data folder of its own, the agents' settings are looked for inside it.
  const bool own = OwnDir(inv.flags);
  const agents::guard::Places places = agents::guard::PlacesFor(home, inv.flags.dir, own);
  const std::string program = agents::guard::platform::ProgramFile();
  // An agent's status is judged against the hook line that this very program would install, so a
  // hook that runs another program shows as "repair". If that line can't be made, an empty one is
  // passed.
  const auto status = [&](std::string_view agent) {
    auto line = agents::guard::Command(program, agent, nullptr);
    return agents::guard::Status(places, std::string(agent), line ? *line : "");
  };

  if (!inv.args.empty()) {
    std::map<std::string, std::string> before;
    // Must be recorded before ApplyGuard, which may rewrite the agents' settings files.
    for (const auto& a : agents::guard::HookedAgents()) before[std::string(a.id)] = status(a.id);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const agents::guard::Applied applied = agents::guard::ApplyGuard(dir, places, program, nullptr, *change, now);
    if (!applied.status) inv.err << applied.status.error().message() << "\n";
    for (const auto& a : agents::guard::HookedAgents()) {
      const std::string id(a.id), was = before[id], is = status(a.id);
      // Only a crossing to or from "on" is reported. A hook that was already in place prints
      // nothing here, while a repaired one counts as added.
      if (was != "on" && is == "on") {
        inv.out << base::Sprintf("Added Quillmere's hook to %s (%s), and nothing else.\n", a.name, places.File(id));
        if (id == "codex") inv.out << "Codex runs it once you trust it: type /hooks in Codex.\n";
      } else if (was == "on" && is != "on") {
        inv.out << base::Sprintf("Took Quillmere's hook out of %s (%s).\n", a.name, places.File(id));
      }
    }
  }

  // Loaded after the change has been applied, so the report shows the stored settings.
  const agents::guard::Settings s = agents::guard::Settings::Load(dir);
  if (s.on) {
    inv.out << base::Sprintf(
        "Only clearly safe steps go through on their own; anything else asks you first, on your phone. With no answer "
        "in %d min, %s.\n",
        s.timeout, s.fallback == "computer" ? "the tool asks on this computer" : "they don't run");
  } else {
    inv.out << "Your AI's steps don't wait for your phone (quillmere-host guard on asks it first).\n";
  }
  bool found = false, missing = false;
  std::string folders;  // "no <folder>, no <folder>"
  for (const auto& a : agents::guard::HookedAgents()) {
    const std::string now = status(a.id);
    // "none" is the one status that doesn't count as found; "off" and "repair" both do. The folder
    // names are gathered for all agents but printed only when none was found, which keeps "no
    // <folder>" true.
    found |= now != "none";
    missing |= now == "off";
    folders += (folders.empty() ? "no " : ", no ") + places.Folder(std::string(a.id));
    if (now == "on") inv.out << base::Sprintf("  %s: the hook is in its settings.\n", a.name);
    if (now == "off") inv.out << base::Sprintf("  %s: no hook.\n", a.name);
    if (now == "repair") {
      inv.out << base::Sprintf("  %s: the hook needs repair (it runs another program; quillmere-host guard on puts it right).\n",
                               a.name);
    }
  }
  // The hook only goes in when the guard is turned on, not when an agent
  // comes later, so an on guard that holds no step says what puts it in.
  if (s.on && !found) {
    inv.out << base::Sprintf(
        "No hook is in place: neither Claude Code nor Codex is set up here (%s), so their steps don't ask yet. "
        "Install Claude Code or Codex and run it once, then run quillmere-host guard on again.\n",
        folders);
  } else if (s.on && missing) {
    // Only "off" leads here. An agent in need of repair already got this advice in its own line.
    inv.out << "Run quillmere-host guard on again to put the hook in.\n";
  }
  inv.out << base::Sprintf("Alerts: stuck sessions %s, slow sessions %s. Steps allowed for good: %d.\n",
                           s.loop_alerts ? "on" : "off", s.long_alerts ? "on" : "off", s.always.size());
  return kExitOk;
}

}  // namespace quillmere::cmd
