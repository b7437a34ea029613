/*
 * Turns stored key and page JSON into the objects handed to an assistant. DescribeKey fills the
 * plain fields, lets Press add the trigger, then picks one branch by the control's kind to set
 * does and, for some kinds, action. A plain key gets both from the same stored action: ActionInput
 * gives the structured form and ActionWords the sentence, so an action kind added to one needs its
 * match in the other. DescribePage wraps this for a whole page. The functions change no shared
 * state, and odd or absent input mostly turns into defaults, null or an unknown entry.
 */
#include "features/deck/describe.h"

#include "core/base/format.h"
#include "core/base/json_members.h"
#include "features/deck/combo.h"
#include "features/deck/names.h"

namespace quillmere::deck {

namespace {

// Adds press, plus hold_ms or repeat_rate where they apply. The trigger's t is tested first, so a
// hold that also has a repeat is reported as a hold.
void Press(const Json& key, Json& out) {
  const Json& trigger = base::MemberObject(key, "trigger");
  const std::string t = base::MemberText(trigger, "t");
  if (t == "down") {
    out["press"] = "while_held";
  } else if (t == "hold") {
    out["press"] = "hold";
    out["hold_ms"] = base::MemberInt(trigger, "ms", 1000);
  } else if (t == "double") {
    out["press"] = "double_tap";
  } else if (base::Member(trigger, "repeat") != nullptr) {
    // Being present is enough: a null repeat still counts and takes the default of 140, which
    // reads as medium.
    const int64_t ms = base::MemberInt(trigger, "repeat", 140);
    out["press"] = "repeat";
    // The edges fall so that 99 is fast, 100 and 199 are medium, and 200 is slow.
    out["repeat_rate"] = ms >= 200 ? "slow" : ms < 100 ? "fast" : "medium";
  } else {
    out["press"] = "tap";
  }
}

Json Unknown() { return Json{{"type", "unknown"}}; }

// Calls itself for both sides of a per_os action and for macro steps, so a bad piece becomes
// unknown in its own place and the rest is still described.
Json ActionInput(const Json& a) {
  if (!a.is_object()) return Unknown();
  const std::string t = base::MemberText(a, "t");
  if (t == "os") {
    return Json{{"type", "per_os"},
                {"mac", ActionInput(base::MemberObject(a, "mac"))},
                {"linux", ActionInput(base::MemberObject(a, "linux"))}};
  }
  if (t == "app") return Json{{"type", "app"}, {"app", base::MemberText(a, "name")}};
  if (t == "cmd") {
    const Json& cmd = base::MemberObject(a, "cmd");
    // Tested in the order key, text, action; the first one given decides and the others are
    // ignored.
    if (base::GivenMember(cmd, "key"))
      return Json{{"type", "keys"}, {"keys", FormatCombo(base::MemberInt(cmd, "key"), base::MemberInt(cmd, "flags"))}};
    if (base::GivenMember(cmd, "text"))
      return Json{{"type", "text"}, {"text", base::MemberText(cmd, "text")}, {"enter", base::MemberFlag(cmd, "enter")}};
    if (base::GivenMember(cmd, "action")) {
      const int64_t n = base::MemberInt(cmd, "action");
      const ComputerAction* row = ActionById(n);
      // An id without a row keeps its type but gets an empty name.
      return Json{{"type", IsMedia(n) ? "media" : "computer_action"}, {"action", row ? row->name : ""}};
    }
    return Unknown();
  }
  if (t == "agent") {
    return Json{{"type", "agent"},
                {"tool", base::MemberText(a, "tool")},
                {"command", base::MemberText(a, "id")},
                {"enter", !!base::MemberFlag(a, "enter", true)}};
  }
  if (t == "macro") {
    Json steps = Json::array();
    if (const Json* list = base::Member(a, "steps"); list && list->is_array()) {
      for (const Json& s : *list) {
        // A step that isn't an object still takes its place, as unknown with the default delay of
        // 150, so the list is as long as the count in ActionWords.
        steps.push_back(
            Json{{"action", ActionInput(base::MemberObject(s, "a"))}, {"delay_ms", base::MemberInt(s, "ms", 150)}});
      }
    }
    return Json{{"type", "macro"}, {"steps", steps}};
  }
  if (t == "session") return Json{{"type", "agent_reply"}, {"reply", base::MemberText(a, "op")}};
  return Unknown();
}

// Falls back in stages: "Codex: Stop" when tool and command are known, "Codex: nope" when just the
// tool is, and "amp: x" when the tool isn't or there is no palette.
std::string AgentName(const Json& a, const Palette* palette) {
  const std::string tool = base::MemberText(a, "tool"), id = base::MemberText(a, "id");
  if (palette != nullptr) {
    for (const AgentTool& t : palette->agents) {
      if (t.tool != tool) continue;
      for (const AgentCommand& c : t.commands) {
        if (c.id == id) return t.name + ": " + c.label;
      }
      return t.name + ": " + id;
    }
  }
  return tool + ": " + id;
}

std::string ActionWords(const Json& a, const Palette* palette) {
  static const char* kUnknown = "Something this computer's Quillmere doesn't know yet";
  const std::string t = base::MemberText(a, "t");
  // The sentence covers the linux side alone; the mac side shows up in ActionInput's result.
  if (t == "os") return ActionWords(base::MemberObject(a, "linux"), palette);
  if (t == "app") {
    const Json* name = base::Member(a, "name");
    return "Opens " + (name && name->is_string() ? name->get<std::string>() : std::string("an app"));
  }
  if (t == "cmd") {
    const Json& cmd = base::MemberObject(a, "cmd");
    // Code 35 with flags 0x120000 reads Ctrl+Shift+P here and shift+cmd+p in the action object.
    if (base::GivenMember(cmd, "key"))
      return "Keys " + LinuxCombo(base::MemberInt(cmd, "key"), base::MemberInt(cmd, "flags"));
    if (base::GivenMember(cmd, "text")) {
      return base::Sprintf("Types “%s”%s", base::MemberText(cmd, "text"),
                           base::MemberFlag(cmd, "enter") ? " then Return" : "");
    }
    if (base::GivenMember(cmd, "action")) {
      const int64_t n = base::MemberInt(cmd, "action");
      const ComputerAction* row = ActionById(n);
      return (row ? row->label : "") + std::string(WorksHere(n) ? "" : " (not on this computer)");
    }
    return kUnknown;
  }
  if (t == "agent") return AgentName(a, palette);
  if (t == "macro") {
    std::string words;
    size_t n = 0;
    if (const Json* list = base::Member(a, "steps"); list && list->is_array()) {
      for (const Json& s : *list) {
        // n counts the steps and also places the commas: it is still 0 at the first step, which
        // therefore gets none.
        words += (n++ ? ", " : "") + ActionWords(base::MemberObject(s, "a"), palette);
      }
    }
    return base::Sprintf("Macro: %d steps (%s)", n, words);
  }
  if (t == "session") {
    const std::string op = base::MemberText(a, "op");
    if (op == "yes" || op == "always" || op == "no") return "Answers the AI session that needs you: " + SessionName(op);
    if (op == "show") return "Shows the AI session that needs you";
    return "Acts on the AI session that needs you";
  }
  return kUnknown;
}

// Looks under note first, then midi, and takes the first cc or note message it finds. A pitch bend
// gives nothing, and DescribeKey then describes the key's action instead.
std::optional<Json> MidiOf(const Json& control) {
  for (const char* m : {"note", "midi"}) {
    const Json& b = base::MemberObject(control, m);
    const std::string t = base::MemberText(b, "t");
    if (t == "cc" || t == "note") {
      // t doubles as the name of the member that holds the number: a cc message keeps its 118
      // under cc. Channels are stored from 0 and shown from 1.
      return Json{{"type", "midi"},
                  {"message", t},
                  {"channel", base::MemberInt(b, "ch") + 1},
                  {"number", base::MemberInt(b, t)}};
    }
  }
  return std::nullopt;
}

std::string OneBinding(const Json& b, const Palette* palette) {
  const std::string t = base::MemberText(b, "t");
  const int64_t ch = base::MemberInt(b, "ch") + 1;
  if (t == "cc") return base::Sprintf("MIDI CC %d on channel %d", base::MemberInt(b, "cc"), ch);
  if (t == "bend") return base::Sprintf("pitch bend on channel %d", ch);
  if (t == "note") return base::Sprintf("MIDI note %d on channel %d", base::MemberInt(b, "note"), ch);
  if (t == "steps")
    return ShortName(base::MemberObject(b, "less"), palette) + " / " +
           ShortName(base::MemberObject(b, "more"), palette);
  if (t == "scroll") return base::MemberFlag(b, "horizontal") ? "scrolls sideways" : "scrolls";
  return "something";
}

std::string BindingWords(const Json& control, const Palette* palette) {
  // x alone decides that this is a two-way control; without a y the second half reads "something".
  if (base::MemberObject(control, "x").is_object()) {
    return "across " + OneBinding(base::MemberObject(control, "x"), palette) + ", up and down " +
           OneBinding(base::MemberObject(control, "y"), palette);
  }
  return OneBinding(base::MemberObject(control, "b"), palette);
}

// Null means there is no condition to report. Shapes are checked before values are used, so a
// malformed apps list gives null even beside a good tool. When both are well formed, a tool that
// isn't empty wins.
Json ShowsWhen(const std::optional<Json>& profile) {
  if (!profile || !profile->is_object()) return nullptr;
  const Json* tool = base::Member(*profile, "tool");
  if (tool && !tool->is_null() && !tool->is_string()) return nullptr;
  const Json* apps = base::Member(*profile, "apps");
  if (apps && !apps->is_null() && !apps->is_array()) return nullptr;
  if (apps && apps->is_array()) {
    for (const Json& a : *apps) {
      if (!a.is_object() && !a.is_null()) return nullptr;
    }
  }
  if (tool && tool->is_string() && !tool->get<std::string>().empty()) return Json{{"tool", *tool}};
  Json names = Json::array();
  if (apps && apps->is_array()) {
    for (const Json& a : *apps) names.push_back(base::MemberText(a, "name"));
  }
  if (names.empty()) return nullptr;
  return Json{{"apps", names}};
}

}  // namespace

Json DescribeKey(const Json& key, int64_t position, const Palette* palette) {
  Json out = Json::object();
  out["id"] = base::MemberText(key, "id");
  out["position"] = position;
  out["label"] = base::MemberText(key, "label");
  const std::string size = base::MemberText(key, "size");
  out["size"] = size.empty() ? "1x1" : size;
  if (const Json* icon = base::Member(key, "icon"); icon && icon->is_string()) out["icon"] = *icon;
  if (const Json* color = base::Member(key, "color"); color && color->is_string()) out["color"] = *color;
  Press(key, out);
  const Json& control = base::MemberObject(key, "control");
  std::string t = base::MemberText(control, "t");
  // An explicit "key" and an absent kind are treated alike: no control member, and the action is
  // described.
  if (t == "key") t.clear();
  if (!t.empty()) out["control"] = t;
  const Json& action = base::MemberObject(key, "action");
  if (t == "xy" || t == "jog" || t == "knob" || t == "fader") {
    out["does"] = ControlWord(t) + ": " + BindingWords(control, palette);
  } else if (t == "agent") {
    const std::string project = base::MemberText(control, "project");
    out["action"] = project.empty() ? Json{{"type", "agent_status"}, {"slot", base::MemberInt(control, "slot", 1)}}
                                    : Json{{"type", "agent_status"}, {"project", project}};
    // Read again with another default: without a slot the action says 1, while here 0 selects the
    // sentence that names no number.
    const int64_t slot = base::MemberInt(control, "slot", 0);
    out["does"] = !project.empty() ? "Shows the AI coding session in " + project + "; a tap brings it to the front"
                  : slot <= 0      ? std::string("Shows an AI coding session's state; a tap brings it to the front")
                                   : base::Sprintf("Shows AI coding session %d's state; a tap brings it to the front", slot);
  } else if (t == "blank") {
    out["does"] = "Nothing yet: an empty slot for a key of your own";
  } else if (auto midi = (t == "pad" || t == "toggle") ? MidiOf(control) : std::nullopt) {
    out["does"] = base::Sprintf("%s %d on channel %d%s", (*midi)["message"] == "cc" ? "MIDI CC" : "MIDI note",
                                (*midi)["number"].get<int64_t>(), (*midi)["channel"].get<int64_t>(),
                                t == "toggle" ? " (a toggle: on and off)" : "");
    // Moved last, since the sentence above still reads it.
    out["action"] = std::move(*midi);
  } else {
    // Also reached by a pad or toggle without a cc or note message.
    out["action"] = ActionInput(action);
    out["does"] = ActionWords(action, palette);
  }
  out["name"] = KeyName(key, palette);
  return out;
}

// keys is an array of described keys or just their number, depending on with_keys. Positions
// inside the array count from 1.
Json DescribePage(const Page& page, int64_t position, const Palette* palette, bool with_keys) {
  Json out = Json::object();
  out["id"] = page.id;
  out["name"] = page.name;
  out["position"] = position;
  out["shows_when"] = ShowsWhen(page.profile);
  out["columns"] = page.columns ? Json(*page.columns) : Json(nullptr);
  out["columns_wide"] = page.columns_wide ? Json(*page.columns_wide) : Json(nullptr);
  if (with_keys) {
    Json keys = Json::array();
    for (size_t i = 0; i < page.keys.size(); ++i) keys.push_back(DescribeKey(page.keys[i], int64_t(i + 1), palette));
    out["keys"] = keys;
  } else {
    out["keys"] = page.keys.size();
  }
  return out;
}

}  // namespace quillmere::deck
