/*
 * Turns the JSON of keys, actions and bindings into short display names, and holds the table of
 * numbered computer actions. KeyName is the widest entry: it takes the label first, then the
 * control, and otherwise hands the action to ShortName, while controls with a binding go through
 * BindingName, which may come back to ShortName for the two halves of a steps binding. The table
 * is constant after its first use, and nothing else is shared between calls.
 */
#include "features/deck/names.h"

#include <cmath>

#include "core/base/format.h"
#include "core/base/json_members.h"
#include "features/deck/combo.h"

namespace quillmere::deck {

// Built on the first call and kept for the whole run, so the pointers handed out by the two
// lookups stay valid. Labels repeat (3, 34 and 35 are all “Hide window”), so a label can't
// identify a row; numbers and names can.
const std::vector<ComputerAction>& ComputerActions() {
  static const std::vector<ComputerAction> table = {
      {1, "mission_control", "Activities"},    {2, "app_expose", "Activities"},
      {3, "show_desktop", "Hide window"},      {4, "space_left", "Workspace left"},
      {5, "space_right", "Workspace right"},   {6, "spotlight", "Search"},
      {7, "lock_screen", "Lock"},              {8, "sleep_display", "Display off"},
      {9, "app_switcher", "Switch app"},       {10, "launchpad", "Show Apps"},
      {11, "screenshot", "Screenshot"},        {12, "force_quit", "Force Quit"},
      {13, "close_window", "Close window"},    {14, "quit_app", "Quit app"},
      {15, "notification_center", "Notifications"}, {16, "control_center", "Control Center"},
      {17, "emoji", "Emoji"},                  {18, "screenshot_tools", "Screenshot"},
      {19, "screenshot_full", "Screenshot"},   {20, "volume_up", "Volume up"},
      {21, "volume_down", "Volume down"},      {22, "mute", "Mute"},
      {23, "brightness_up", "Brighter"},       {24, "brightness_down", "Dimmer"},
      {25, "play_pause", "Play / pause"},      {26, "next_track", "Next track"},
      {27, "previous_track", "Previous track"}, {28, "back", "Back"},
      {29, "forward", "Forward"},              {30, "next_tab", "Next tab"},
      {31, "previous_tab", "Previous tab"},    {32, "new_tab", "New tab"},
      {33, "reopen_tab", "Reopen tab"},        {34, "hide_app", "Hide window"},
      {35, "minimize", "Hide window"},         {36, "full_screen", "Full screen"},
      {37, "undo", "Undo"},                    {38, "redo", "Redo"},
  };
  return table;
}

const ComputerAction* ActionById(int64_t number) {
  for (const ComputerAction& a : ComputerActions()) {
    if (a.number == number) return &a;
  }
  return nullptr;
}

const ComputerAction* ActionByName(std::string_view name) {
  for (const ComputerAction& a : ComputerActions()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Tests the low byte alone: 278 is 256 + 22 and passes as 22 does, although ActionById(278) finds
// no row.
bool WorksHere(int64_t n) {
  const int64_t b = n & 0xFF;
  return (b >= 1 && b <= 6) || (b >= 9 && b <= 11) || (b >= 13 && b <= 15) || (b >= 18 && b <= 38);
}

namespace {}  // namespace

std::string NoteName(int64_t note) {
  static const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Clamped before the division, because a negative remainder would index before the start of
  // kNames. 60 gives 60 % 12 = 0 and 60 / 12 - 2 = 3, so C3; 200 becomes 127, which is G8.
  note = note < 0 ? 0 : note > 127 ? 127 : note;
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 2);
}

// Line breaks are replaced before counting, and each one then takes three code points:
// “hello\nworld” counts as 13, not 11.
std::string ShortText(std::string_view text, size_t max) {
  std::string one;
  for (char c : text) {
    if (c == '\n') {
      one += " ⏎ ";
    } else {
      one += c;
    }
  }
  // Cut at code points: count the bytes that do not continue a character.
  size_t count = 0;
  for (unsigned char c : one) count += (c & 0xC0) != 0x80;
  if (count <= max) return one;
  // One place is left for the “…”. The loop stops at the first byte of the character after the
  // last kept one, so a character of several bytes isn't split: “éééé” with max 3 keeps two
  // characters, four bytes, and gives “éé…”.
  size_t keep = max == 0 ? 0 : max - 1, seen = 0, i = 0;
  for (; i < one.size(); ++i) {
    if ((static_cast<unsigned char>(one[i]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return one.substr(0, i) + "…";
}

std::string SessionName(std::string_view op) {
  if (op == "yes") return "Yes";
  if (op == "always") return "Always";
  if (op == "no") return "No";
  return "Show it";
}

// Looks through one “os” wrapper to its linux side. The result is 0 for anything but a cmd, and no
// table row has that number, so it can't pass for a volume or brightness step.
int64_t StepAction(const Json& action) {
  const Json* a = &action;
  if (base::MemberText(*a, "t") == "os") a = &base::MemberObject(*a, "linux");
  if (base::MemberText(*a, "t") != "cmd") return 0;
  return base::MemberInt(base::MemberObject(*a, "cmd"), "action");
}

std::string ShortName(const Json& action, const Palette* palette) {
  const std::string t = base::MemberText(action, "t");
  if (t == "os") return ShortName(base::MemberObject(action, "linux"), palette);
  if (t == "app") {
    // An empty name that is present is returned as it is; “App” stands in when the name is missing
    // or isn't a string.
    const Json* name = base::Member(action, "name");
    return name && name->is_string() ? name->get<std::string>() : "App";
  }
  if (t == "cmd") {
    const Json& cmd = base::MemberObject(action, "cmd");
    // The order decides when a cmd has several members: key before text, text before action.
    if (base::GivenMember(cmd, "key")) return LinuxCombo(base::MemberInt(cmd, "key"), base::MemberInt(cmd, "flags"));
    if (base::GivenMember(cmd, "text")) return ShortText(base::MemberText(cmd, "text"), 24);
    if (base::GivenMember(cmd, "action")) {
      const ComputerAction* a = ActionById(base::MemberInt(cmd, "action"));
      return a ? a->label : "Action";
    }
    return "Key";
  }
  if (t == "agent") {
    const std::string tool = base::MemberText(action, "tool"), id = base::MemberText(action, "id");
    // The palette gives the command's label. Without a palette, or with a tool or command it
    // lacks, the raw id is the name.
    if (palette != nullptr) {
      for (const AgentTool& at : palette->agents) {
        if (at.tool != tool) continue;
        for (const AgentCommand& c : at.commands) {
          if (c.id == id) return c.label;
        }
        break;
      }
    }
    return id;
  }
  if (t == "macro") return "Macro";
  if (t == "session") return SessionName(base::MemberText(action, "op"));
  return "Key";
}

std::string BindingName(const Json& b, const Palette* palette) {
  const std::string t = base::MemberText(b, "t");
  // Channels are stored from 0 and shown from 1, so ch 9 reads “ch 10”.
  const int64_t ch = base::MemberInt(b, "ch") + 1;
  if (t == "cc") return base::Sprintf("CC %d · ch %d", base::MemberInt(b, "cc"), ch);
  if (t == "bend") return base::Sprintf("Pitch bend · ch %d", ch);
  if (t == "note") return base::Sprintf("%s · ch %d", NoteName(base::MemberInt(b, "note")), ch);
  if (t == "steps") {
    const Json& less = base::MemberObject(b, "less");
    const Json& more = base::MemberObject(b, "more");
    const int64_t l = StepAction(less), m = StepAction(more);
    // Direction counts: less must be 21 and more 20. The other way round the two names are joined,
    // as “Volume up / Volume down”.
    if (l == 21 && m == 20) return "Volume";
    if (l == 24 && m == 23) return "Brightness";
    return ShortName(less, palette) + " / " + ShortName(more, palette);
  }
  if (t == "scroll") {
    const Json* h = base::Member(b, "horizontal");
    return h && h->is_boolean() && h->get<bool>() ? "Scroll sideways" : "Scroll";
  }
  return "Key";
}

std::string KeyName(const Json& key, const Palette* palette) {
  // A label of spaces is still a label and wins; an empty one falls through to the control and the
  // action.
  if (std::string label = base::MemberText(key, "label"); !label.empty()) return label;
  const Json& control = base::MemberObject(key, "control");
  const std::string t = base::MemberText(control, "t");
  if (t == "xy") return "XY pad";
  if (t == "agent") {
    if (std::string project = base::MemberText(control, "project"); !project.empty()) return project;
    return base::Sprintf("Agent %d", base::MemberInt(control, "slot", 1));
  }
  if (t == "blank") return "Add a key";
  if (t == "jog" || t == "knob" || t == "fader") return BindingName(base::MemberObject(control, "b"), palette);
  if (t == "pad" || t == "toggle") {
    const Json* binding = &base::MemberObject(control, "note");
    // “note” is preferred, and “midi” is read when there is no note object. With neither, the pad
    // or toggle is named by its action below.
    if (binding->is_null()) binding = &base::MemberObject(control, "midi");
    if (!binding->is_null()) {
      // A pad playing a note shows the note without its channel: note 60 on ch 9 is “C3” on a pad
      // and “C3 · ch 10” on a toggle.
      if (t == "pad" && base::MemberText(*binding, "t") == "note") return NoteName(base::MemberInt(*binding, "note"));
      return BindingName(*binding, palette);
    }
  }
  return ShortName(base::MemberObject(key, "action"), palette);
}

}  // namespace quillmere::deck
