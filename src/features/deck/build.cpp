/*
 * Turns a key request into key JSON or a refusal. BuildKey starts from a fresh object or a copy of
 * base, applies label, icon, colour, size, action and press in that order, and returns at the
 * first error, so a refused request yields no half-changed key. SetAction separates the types that
 * become a control (MIDI, agent status) from the plain actions that BuildAction handles, and
 * MacroAction calls BuildAction again for its steps. Press comes last because it depends on the
 * control the action left behind. The palette, app lister and system word are passed down, and no
 * changeable state is kept between calls.
 */
#include "features/deck/build.h"

#include <regex>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/json_members.h"
#include "core/base/unicode.h"
#include "features/deck/combo.h"
#include "features/deck/names.h"

namespace quillmere::deck {

namespace {

// Fills the action member of MIDI and agent status keys, whose own settings sit in control.
// SetAction overwrites any earlier action with it.
const Json& DefaultAction() {
  static const Json a = Json{{"t", "cmd"}, {"cmd", Json{{"key", 53}, {"flags", 0}}}};
  return a;
}

// Shared by the two refusals in BuildAction, one for a missing type and one for an unknown type.
constexpr const char* kTypes = "keys, text, app, computer_action, media, agent, macro, midi, agent_reply or agent_status";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string Lower(std::string_view s) { return base::ToLower(s); }

// A control of type key counts as a plain key and gives an empty string, so callers have one value
// to test for.
std::string ControlKind(const Json& key) {
  const std::string t = base::MemberText(base::MemberObject(key, "control"), "t");
  return t == "key" ? "" : t;
}

// Gives the refusal for a key whose control decides how it fires, or an empty string when press
// styles apply. A pad counts only if its control holds a note object. SetAction and BuildKey use
// the emptiness as their yes-or-no answer.
std::string FixedPress(const Json& key) {
  const std::string kind = ControlKind(key);
  if (kind == "pad" && base::MemberObject(base::MemberObject(key, "control"), "note").is_object()) {
    return "a MIDI drum pad plays the moment it's hit: press styles are for keys, toggles and pads that run an action";
  }
  if (kind == "agent") {
    return "an agent status key fires its own way: a tap brings its session to the front, a hold opens its quick answers";
  }
  return {};
}

// Press tap doesn't count as asking, so it may be sent for a drum pad without a refusal. hold_ms
// and repeat_rate count on their own, even beside tap.
bool AsksPress(const Json& input) {
  if (base::GivenMember(input, "press") && base::MemberText(input, "press") != "tap") return true;
  return base::GivenMember(input, "hold_ms") != nullptr || base::GivenMember(input, "repeat_rate") != nullptr;
}

// Ignores case and outer spaces but returns the list's own spelling: “ teal” gives Teal when the
// list holds Teal. That way the key carries a word the phone itself sent.
base::Result<std::string> Pick(const std::string& value, const std::vector<std::string>& list, const char* what) {
  const std::string want = Lower(Trimmed(value));
  for (const std::string& entry : list) {
    if (Lower(entry) == want) return entry;
  }
  std::string all;
  for (const std::string& e : list) all += (all.empty() ? "" : ", ") + e;
  return base::Fail(base::Sprintf("“%s” isn't one of the phone's %s: %s", value, what, all));
}

// Tool and command ids must match exactly, case included. A near miss is answered with suggestions
// and isn't picked, so clear is refused with a hint at /clear.
base::Result<Json> AgentAction(const Palette& palette, const Json& action) {
  const std::string tool = base::MemberText(action, "tool"), command = base::MemberText(action, "command");
  const AgentTool* found = nullptr;
  for (const AgentTool& t : palette.agents) {
    if (t.tool == tool) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) {
    std::string ids;
    for (const AgentTool& t : palette.agents) ids += (ids.empty() ? "" : ", ") + t.tool;
    return base::Fail(base::Sprintf("the phone has no catalog for the AI tool “%s”: it knows %s", tool, ids));
  }
  for (const AgentCommand& c : found->commands) {
    if (c.id == command) {
      // enter defaults to true here, while a text action defaults to false.
      return Json{{"t", "agent"},
                  {"tool", found->tool},
                  {"id", c.id},
                  {"enter", base::FindFlag(action, "enter").value_or(true)}};
    }
  }
  std::string want = command;
  // Dropping the slash makes /Clear and clear search alike. A lone slash leaves an empty string,
  // which would be found in every id and label, so the search below is skipped for it.
  if (!want.empty() && want[0] == '/') want.erase(0, 1);
  want = Lower(want);
  std::vector<std::string> candidates;
  if (!want.empty()) {
    for (const AgentCommand& c : found->commands) {
      if (Lower(c.id).find(want) != std::string::npos || Lower(c.label).find(want) != std::string::npos) {
        candidates.push_back(c.id);
      }
    }
  }
  const std::string base = base::Sprintf("%s has no command “%s”", found->name, command);
  if (candidates.empty()) return base::Fail(base + ": list_deck_options with section agent_commands lists them");
  std::string list;
  // A short word can match much of the catalog, so the refusal names at most eight ids.
  for (size_t i = 0; i < candidates.size() && i < 8; ++i) list += (i ? ", " : "") + candidates[i];
  return base::Fail(base::Sprintf("%s: did you mean %s? (list_deck_options with section agent_commands lists them all)", base, list));
}

// Declared ahead because BuildAction and MacroAction call each other; in_macro keeps that to one
// level.
base::Result<Json> BuildAction(const Palette& palette, const AppsFn& apps, const std::string& system, bool in_macro,
                               const Json& action);

base::Result<Json> MacroAction(const Palette& palette, const AppsFn& apps, const std::string& system, const Json& action) {
  const Json* steps = base::GivenMember(action, "steps");
  // A steps member that is missing or not an array counts as 0 steps and fails the range check, so
  // the loop below can dereference steps.
  const size_t n = steps && steps->is_array() ? steps->size() : 0;
  if (n < 1 || n > 16) return base::Fail(base::Sprintf("a macro has 1 to %d steps (this one has %d)", 16, n));
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const Json& step = (*steps)[i];
    const Json* a = base::GivenMember(step, "action");
    if (a == nullptr) return base::Fail(base::Sprintf("step %d of the macro has no action", i + 1));
    // Passing true for in_macro makes a nested macro a refusal, which ends the recursion. The
    // step's own refusal is kept and gets its number in front, counted from 1.
    auto built = BuildAction(palette, apps, system, true, *a);
    if (!built) return base::Fail(base::Sprintf("step %d of the macro: %s", i + 1, built.error().message()));
    const int64_t delay = base::FindInt(step, "delay_ms").value_or(150);
    if (delay < 0 || delay > 5000) {
      return base::Fail(base::Sprintf("step %d of the macro waits %d ms: 0 to %d", i + 1, delay, 5000));
    }
    out.push_back(Json{{"a", *built}, {"ms", delay}});
  }
  return Json{{"t", "macro"}, {"steps", out}};
}

// Handles the types that become an action member. SetAction takes midi and agent_status itself, so
// they arrive here only from a macro step, which is why their refusals speak of one.
base::Result<Json> BuildAction(const Palette& palette, const AppsFn& apps, const std::string& system, bool in_macro,
                               const Json& action) {
  const std::string type = base::MemberText(action, "type");
  auto command = [](Json inner) { return Json{{"t", "cmd"}, {"cmd", std::move(inner)}}; };
  if (type.empty()) return base::Fail(base::Sprintf("the action needs a type: %s", kTypes));
  if (type == "keys") {
    auto combo = ParseCombo(base::MemberText(action, "keys"));
    if (!combo) return tl::unexpected(combo.error());
    return command(Json{{"key", combo->code}, {"flags", combo->flags}});
  }
  if (type == "text") {
    // Kept as sent, without trimming, since a trailing newline can be part of what is typed.
    const std::string text = base::MemberText(action, "text");
    if (text.empty()) return base::Fail("a text action needs text: what to type");
    // Counted in code points, not bytes: 2000 two-byte letters fit although they fill 4000 bytes.
    if (size_t n = CodePoints(text); n > 2000) return base::Fail(base::Sprintf("the text is %d characters: at most %d", n, 2000));
    return command(Json{{"text", text}, {"enter", base::FindFlag(action, "enter").value_or(false)}});
  }
  if (type == "app") {
    auto app = FindApp(base::MemberText(action, "app"), palette, apps);
    if (!app) return tl::unexpected(app.error());
    return AppAction(*app, system);
  }
  // Both types look the name up in the same table, and media is then narrowed by IsMedia:
  // lock_screen is accepted as a computer_action and refused as media.
  if (type == "computer_action" || type == "media") {
    const std::string name = base::MemberText(action, "action");
    const ComputerAction* row = ActionByName(Lower(Trimmed(name)));
    if (row == nullptr) {
      return base::Fail(base::Sprintf(
          "“%s” isn't one of the computer's actions: list_deck_options lists them (mission_control, new_tab, play_pause…)", name));
    }
    if (type == "media" && !IsMedia(row->number)) {
      return base::Fail(base::Sprintf(
          "“%s” isn't a media key (play_pause, next_track, previous_track, volume_up, volume_down, mute, brightness_up, "
          "brightness_down): use computer_action for it",
          name));
    }
    return command(Json{{"action", row->number}});
  }
  if (type == "agent") return AgentAction(palette, action);
  if (type == "agent_reply") {
    const std::string reply = Lower(Trimmed(base::MemberText(action, "reply")));
    if (reply != "yes" && reply != "always" && reply != "no" && reply != "show") {
      return base::Fail("an agent_reply action needs reply: yes, always, no or show");
    }
    return Json{{"t", "session"}, {"op", reply}};
  }
  if (type == "macro") {
    if (in_macro) return base::Fail("a macro's step can't be a macro");
    return MacroAction(palette, apps, system, action);
  }
  if (type == "midi") return base::Fail("a macro's step can't be MIDI");
  if (type == "agent_status") return base::Fail("a macro's step can't be an agent status key");
  return base::Fail(base::Sprintf("“%s” isn't an action type: use %s", type, kTypes));
}

// With neither slot nor project the key shows slot 1. A project key also carries slot 1, beside
// the project name.
base::Result<Json> AgentStatusControl(const Json& action) {
  const Json* slot = base::GivenMember(action, "slot");
  const Json* project = base::GivenMember(action, "project");
  if (slot && project) return base::Fail("an agent_status key shows a session by slot or by project, not both");
  if (project) {
    // Trimmed before it is counted, so a name of three spaces has length 0 and is refused.
    const std::string name = Trimmed(base::MemberText(action, "project"));
    const size_t n = CodePoints(name);
    if (n < 1 || n > 64) return base::Fail(base::Sprintf("project is the folder's name, 1 to %d characters", 64));
    return Json{{"t", "agent"}, {"slot", 1}, {"project", name}};
  }
  const int64_t s = base::FindInt(action, "slot").value_or(1);
  if (s < 1 || s > 24) return base::Fail(base::Sprintf("slot %d isn't one: 1 to %d", s, 24));
  return Json{{"t", "agent"}, {"slot", s}};
}

// Channels run from 1 to 16 in the input and from 0 to 15 in the key, so channel 2 is stored as ch
// 1. The message picks the control: cc gives a toggle, which accepts press styles, and note gives
// a pad, which doesn't.
base::Result<Json> MidiControl(const Json& action) {
  const int64_t channel = base::FindInt(action, "channel").value_or(1);
  if (channel < 1 || channel > 16) return base::Fail(base::Sprintf("MIDI channel %d isn't one: 1 to 16", channel));
  auto number = base::FindInt(action, "number");
  if (!number) return base::Fail("a MIDI key needs its number: the note (60 is middle C) or the CC, 0 to 127");
  if (*number < 0 || *number > 127) return base::Fail(base::Sprintf("MIDI number %d isn't one: 0 to 127", *number));
  const std::string message = base::MemberText(action, "message");
  if (message == "cc") return Json{{"t", "toggle"}, {"midi", Json{{"t", "cc"}, {"ch", channel - 1}, {"cc", *number}}}};
  if (message == "note") return Json{{"t", "pad"}, {"note", Json{{"t", "note"}, {"ch", channel - 1}, {"note", *number}}}};
  return base::Fail("a MIDI key's message is note (a drum pad) or cc (a toggle)");
}

base::Status SetAction(Json& result, const Json* base, const Palette& palette, const AppsFn& apps,
                       const std::string& system, const Json& action) {
  if (base != nullptr) {
    const std::string kind = ControlKind(*base);
    // A new action would erase or replace the control and so turn a fader into a key. Label, icon,
    // colour and size don't pass through here, so they can still change.
    if (kind == "xy" || kind == "jog" || kind == "knob" || kind == "fader") {
      return base::Fail(base::Sprintf("this is a %s, not a key: only its label, icon, colour and size can change here",
                                      ControlWord(kind)));
    }
  }
  const std::string type = base::MemberText(action, "type");
  if (type == "midi" || type == "agent_status") {
    auto control = type == "midi" ? MidiControl(action) : AgentStatusControl(action);
    if (!control) return tl::unexpected(control.error());
    result["action"] = DefaultAction();
    result["control"] = *control;
    // A key that becomes a drum pad or status key must not keep a trigger from its earlier life. A
    // cc toggle has no fixed press, so it keeps one. This has to follow the assignment of control,
    // which FixedPress reads.
    if (!FixedPress(result).empty()) result.erase("trigger");
    return base::Ok();
  }
  auto built = BuildAction(palette, apps, system, false, action);
  if (!built) return tl::unexpected(built.error());
  result["action"] = *built;
  // Removes a pad, toggle or status control copied from base, which would otherwise stay beside
  // the new action. The trigger is left alone, so a hold key given other keys is still a hold key.
  result.erase("control");
  return base::Ok();
}

// Normalises the name as BuildAction does, so “ Lock_Screen ” gets the same default as
// lock_screen.
bool HoldsByDefault(const Json& action) {
  if (base::MemberText(action, "type") != "computer_action") return false;
  const ComputerAction* row = ActionByName(Lower(Trimmed(base::MemberText(action, "action"))));
  return row != nullptr && HoldByDefault(row->number);
}

// A press in the input wins over hold_note. With neither, the trigger already in result stays, so
// changing a label leaves the press style alone.
base::Status SetPress(Json& result, const Json& input, bool hold_note) {
  std::string style;
  if (base::GivenMember(input, "press")) {
    style = base::MemberText(input, "press");
  } else if (hold_note) {
    style = "hold";
  }
  const bool has_style = base::GivenMember(input, "press") || hold_note;
  // These two checks stand before the early return so that a stray hold_ms or repeat_rate is
  // refused even when no press is given. For a new key that holds by default the style is already
  // hold, so hold_ms alone is accepted.
  if (base::GivenMember(input, "hold_ms") && style != "hold") return base::Fail("hold_ms goes with press “hold”");
  if (base::GivenMember(input, "repeat_rate") && style != "repeat")
    return base::Fail("repeat_rate goes with press “repeat”");
  if (!has_style) return base::Ok();
  // Tap is stored as the absence of a trigger.
  if (style == "tap") {
    result.erase("trigger");
  } else if (style == "double_tap") {
    result["trigger"] = Json{{"t", "double"}};
  } else if (style == "while_held") {
    result["trigger"] = Json{{"t", "down"}};
  } else if (style == "hold") {
    const int64_t ms = base::FindInt(input, "hold_ms").value_or(1000);
    if (ms < 150 || ms > 5000) return base::Fail(base::Sprintf("hold_ms %d isn't one: 150 to 5000", ms));
    result["trigger"] = Json{{"t", "hold"}, {"ms", ms}};
  } else if (style == "repeat") {
    const std::string rate =
        base::GivenMember(input, "repeat_rate") ? base::MemberText(input, "repeat_rate") : "medium";
    // A repeating key is a tap trigger with an interval in ms. 0 marks a word that matched none of
    // the three; case counts here, so Fast is refused.
    int64_t ms = rate == "slow" ? 250 : rate == "medium" ? 140 : rate == "fast" ? 70 : 0;
    if (ms == 0) return base::Fail(base::Sprintf("repeat_rate “%s” isn't one: slow, medium or fast", rate));
    result["trigger"] = Json{{"t", "tap"}, {"repeat", ms}};
  } else {
    return base::Fail(base::Sprintf("press “%s” isn't one: tap, double_tap, hold, while_held or repeat", style));
  }
  return base::Ok();
}

}  // namespace

// Counts the bytes that don't have the form 10xxxxxx, which marks a UTF-8 continuation byte. é is
// C3 A9: C3 counts, A9 doesn't, so the result is 1.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Uniqueness rests on 40 random bits alone: the id isn't compared with those already in a book.
std::string NewID() {
  uint8_t b[5];
  base::SecureRandom(b);
  return "m" + base::HexEncode(b);
}

Json AppAction(const App& app, const std::string& system) {
  return Json{{"t", "app"}, {"name", app.name}, {system.empty() ? "linux" : system, app.id}};
}

// Searches by id, then by whole name, then by parts of either. The first two return an app; the
// last only fills the refusal, so studio suggests Visual Studio Code without choosing it.
base::Result<App> FindApp(std::string_view raw, const Palette&, const AppsFn& apps) {
  const std::string name = Trimmed(raw);
  if (name.empty()) return base::Fail("an app action needs the app: its name or id (list_apps)");
  // Calling an empty std::function throws, so this test must stay ahead of the call.
  if (!apps) return base::Fail("this computer's apps can't be listed right now (its desktop isn't answering)");
  auto list = apps();
  if (!list) return base::Fail(base::Sprintf("this computer's apps can't be listed right now: %s", list.error().message()));
  const std::string want = Lower(name);
  // Ids get a full pass of their own, so an id match late in the list beats an equal name near its
  // start.
  for (const App& a : *list) {
    std::string id = Lower(a.id);
    if (id == want) return a;
    // .desktop is 8 characters long: code.desktop has 12, and its first 4 leave code.
    if (id.size() > 8 && id.ends_with(".desktop") && id.substr(0, id.size() - 8) == want) return a;
  }
  for (const App& a : *list) {
    if (Lower(a.name) == want) return a;
  }
  std::string close;
  int count = 0;
  for (const App& a : *list) {
    const std::string n = Lower(a.name);
    // Names are tested both ways round, so “terminal app” finds Terminal just as “term” does.
    if (n.find(want) != std::string::npos || want.find(n) != std::string::npos || Lower(a.id).find(want) != std::string::npos) {
      if (count++ < 5) close += (close.empty() ? "" : ", ") + a.name;
    }
  }
  if (count > 0) {
    return base::Fail(base::Sprintf("no app called “%s” on this computer: close ones are %s (list_apps finds the rest)", name, close));
  }
  return base::Fail(base::Sprintf("no app called “%s” on this computer (list_apps lists them)", name));
}

base::Result<Json> BuildKey(const Json& input, const Json* base, const Palette& palette, const AppsFn& apps,
                            const std::string& system) {
  Json result;
  const Json* action = base::GivenMember(input, "action");
  if (base != nullptr) {
    // Working on a copy leaves base untouched and carries along members this code knows nothing
    // of.
    result = *base;
  } else {
    if (action == nullptr) return base::Fail("a key needs an action: what it does when pressed");
    result = Json::object();
    result["id"] = NewID();
    result["label"] = "";
    result["size"] = "1x1";
  }
  if (base::GivenMember(input, "label")) {
    const std::string label = base::MemberText(input, "label");
    // The limit applies before trimming: 40 characters with a space at each end count as 42 and
    // are refused.
    if (size_t n = CodePoints(label); n > 40) return base::Fail(base::Sprintf("the label is %d characters: at most %d fit", n, 40));
    result["label"] = Trimmed(label);
  }
  if (base::GivenMember(input, "icon")) {
    auto icon = Pick(base::MemberText(input, "icon"), palette.icons, "icons");
    if (!icon) return tl::unexpected(icon.error());
    result["icon"] = *icon;
  }
  if (base::GivenMember(input, "color")) {
    auto color = Pick(base::MemberText(input, "color"), palette.colors, "colours");
    if (!color) return tl::unexpected(color.error());
    result["color"] = *color;
  }
  if (base::GivenMember(input, "size")) {
    // Static, so the pattern is compiled once. It takes one digit on each side and a lower-case x,
    // so 10x1 and 2X1 both fail.
    static const std::regex kSize("^[1-6]x[1-6]$");
    const std::string size = base::MemberText(input, "size");
    if (!std::regex_match(size, kSize)) {
      return base::Fail(base::Sprintf("size “%s” isn't one: write cells across x down, from 1x1 to 6x6 (2x1 is wide)", size));
    }
    result["size"] = size;
  }
  bool hold_note = false;
  if (action != nullptr) {
    if (auto s = SetAction(result, base, palette, apps, system, *action); !s) return tl::unexpected(s.error());
    // The hold default is for new keys; a changed key isn't given a hold it didn't ask for.
    hold_note = base == nullptr && HoldsByDefault(*action);
  }
  // Must follow SetAction, because the control now in result decides. Checked earlier, it would
  // refuse a status key that the same request turns into an ordinary key with a double tap.
  if (std::string fixed = FixedPress(result); !fixed.empty() && AsksPress(input)) return base::Fail(fixed);
  if (auto s = SetPress(result, input, hold_note); !s) return tl::unexpected(s.error());
  return result;
}

}  // namespace quillmere::deck
