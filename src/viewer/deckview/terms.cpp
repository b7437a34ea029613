/*
 * Turns the keys of a deck layout into the titles, details, glyph names and fit verdicts for one
 * computer. Title, Subtitle and Glyph start from a key, look at its control type and fall through
 * to the key's action when the control has no wording of its own. Name, Detail and FitAction first
 * pass the action through ForOS, so a two-sided action is read as the side that applies. The kit
 * supplies labels, hints and key names, and the mac flag picks between its two vocabularies;
 * TermsFor fills in both, and the lookups dereference kit without a check.
 */
#include "viewer/deckview/terms.h"

#include "core/base/format.h"
#include "core/base/unicode.h"
#include "viewer/deckview/sessions.h"

namespace quillmere::viewer::deckview {

namespace {
// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "⌘" is three bytes but
// one point.
size_t Points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
std::string Replace(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}
// A true result also promises that c.midi is set, which ControlName relies on when it reads
// c.midi->note.
bool MidiPadOrToggle(const deckkit::Control& c) {
  return (c.t == "pad" || c.t == "toggle") && c.midi && c.midi->IsMidi();
}
}  // namespace

// The limit n is in code points and includes the ellipsis: 30 letters cut to 24 become 23 letters
// and "…".
std::string Cut(std::string_view text, size_t n) {
  if (Points(text) <= n) return std::string(text);
  size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops on the first byte of point n, so the cut never splits a multi-byte character.
      if (seen == n - 1) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i)) + "…";
}

Terms TermsFor(std::string_view system) { return Terms{system != "linux", &deckkit::LoadKit()}; }

std::string NoteName(int64_t note) {
  static const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // A negative note would give a negative remainder and index before the table. Note 0 is "C-2"
  // and note 60 is "C3".
  if (note < 0) note = 0;
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 2);
}

bool Shows(const deckkit::Control& control) { return !control.MidiControl(); }

// A command that needs an argument, or is in the typing group, is left open for the user to go on
// writing, even when enter is set.
bool Presses(const deckkit::Command& c, bool enter) {
  return enter && c.text && c.arg != "required" && c.group != "typing";
}

std::string Pressed(const std::string& line, const deckkit::Key& key) {
  // The trigger counts only for styled controls; others read as a tap, and a tap leaves the line
  // as it is.
  const std::string kind = deckkit::Styled(key.control) ? key.trigger.kind : "tap";
  const char* word = kind == "hold" ? "Hold" : kind == "double" ? "Twice" : kind == "down" ? "Held" : nullptr;
  if (word == nullptr) return line;
  if (line.empty()) return word;
  return std::string(word) + " · " + line;
}

// Returns a reference into its argument, so the result lives no longer than the action passed in.
// It resolves one level only, and an "os" action lacking either side comes back unchanged.
const deckkit::Action& Terms::ForOS(const deckkit::Action& a) const {
  if (a.kind == "os" && a.mac_side && a.linux_side) return mac ? *a.mac_side : *a.linux_side;
  return a;
}

std::string Terms::ActionLabel(int64_t n) const {
  const deckkit::KitAction* a = kit->Action(n);
  if (a == nullptr) return base::Sprintf("Action %d", n);
  // Without a GNOME entry the Mac label still names the action, so the key has a title even where
  // it doesn't work; ActionHint gives an empty string in that case instead.
  return !mac && a->gnome ? a->gnome->label : a->label;
}

std::string Terms::ActionHint(int64_t n) const {
  const deckkit::KitAction* a = kit->Action(n);
  if (a == nullptr) return "";
  if (mac) return a->hint;
  return a->gnome ? a->gnome->hint : "";
}

// A number the kit doesn't know is unsupported on a Mac too.
bool Terms::Supports(int64_t n) const {
  const deckkit::KitAction* a = kit->Action(n);
  return a != nullptr && (mac || a->gnome);
}

std::string Terms::KeyName(int64_t code) const {
  const deckkit::KitKey* k = kit->KeyName(code);
  if (k == nullptr) return base::Sprintf("key %d", code);
  return mac ? k->mac : k->linux_name;
}

std::string Terms::Modifiers(int64_t f) const {
  std::string out;
  if (mac) {
    if (f & deckkit::kFunction) out += "fn ";
    if (f & deckkit::kControl) out += "⌃";
    if (f & deckkit::kOption) out += "⌥";
    if (f & deckkit::kShift) out += "⇧";
    if (f & deckkit::kCommand) out += "⌘";
  } else {
    if (f & deckkit::kFunction) out += "Fn+";
    // Control and Command share one Ctrl here, so a combination holding both prints "Ctrl+" once:
    // 0x140000 with key 35 is "Ctrl+P".
    if (f & (deckkit::kControl | deckkit::kCommand)) out += "Ctrl+";
    if (f & deckkit::kOption) out += "Alt+";
    if (f & deckkit::kShift) out += "Shift+";
  }
  return out;
}

std::string Terms::Combo(int64_t code, int64_t flags) const { return Modifiers(flags) + KeyName(code); }

std::string Terms::CommandLabel(const deckkit::Action& a) const {
  if (a.cmd.is_keys) return Combo(a.cmd.key, a.cmd.flags);
  // The Return mark is added after the cut, so a long text can't push it out. Line breaks are
  // replaced before the cut, so each counts as three characters of the 24.
  if (a.cmd.is_text) return Cut(Replace(a.cmd.text, '\n', " ⏎ "), 24) + (a.cmd.enter ? " ⏎" : "");
  return ActionLabel(a.cmd.action);
}

std::string Terms::Name(const deckkit::Action& action) const {
  const deckkit::Action& a = ForOS(action);
  if (a.kind == "app") return a.app.name;
  if (a.kind == "cmd") return CommandLabel(a);
  if (a.kind == "agent") {
    const deckkit::Command* c = kit->FindCommand(a.tool, a.id);
    // An id the kit doesn't list is shown raw, so the key still has a name.
    return c ? c->label : a.id;
  }
  if (a.kind == "macro") return "Macro";
  if (a.kind == "session") return ReplyName(a.op);
  return "";
}

std::string Terms::Sends(const deckkit::Command& c, bool enter) const {
  if (c.text) {
    std::string t(base::TrimSpace(*c.text));
    // Key 36 is Return, named in the computer's own words: "⏎" on a Mac, "Enter" on Linux.
    return enter ? t + " " + KeyName(36) : t;
  }
  std::string out;
  for (const deckkit::Stroke& s : c.keys) out += (out.empty() ? "" : " ") + Combo(s.key, s.flags);
  return out;
}

std::string Terms::Detail(const deckkit::Action& action) const {
  const deckkit::Action& a = ForOS(action);
  if (a.kind == "app") return "Opens " + a.app.name;
  if (a.kind == "cmd") {
    if (a.cmd.is_keys) return Combo(a.cmd.key, a.cmd.flags);
    if (a.cmd.is_text) {
      std::string d = "“" + Cut(Replace(a.cmd.text, '\n', " "), 28) + "”";
      return a.cmd.enter ? d + " " + KeyName(36) : d;
    }
    std::string hint = ActionHint(a.cmd.action);
    return hint.empty() ? ActionLabel(a.cmd.action) : hint;
  }
  if (a.kind == "agent") {
    std::vector<std::string> parts;
    if (const deckkit::Tool* t = kit->FindTool(a.tool)) parts.push_back(t->short_name);
    const deckkit::Command* c = kit->FindCommand(a.tool, a.id);
    // Presses decides here whether Return is shown, giving "Claude · /clear ⏎" but "Claude ·
    // /btw". If the tool is unknown, its part is left out along with the separator.
    parts.push_back(c ? Sends(*c, Presses(*c, a.enter)) : a.id);
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
  }
  if (a.kind == "macro") return a.steps.size() == 1 ? "1 step" : base::Sprintf("%d steps", a.steps.size());
  if (a.kind == "session") return a.op == "show" ? "The session waiting" : "To the session waiting";
  return "";
}

std::string Terms::Describe(const std::optional<deckkit::Binding>& b) const {
  if (!b) return "";
  // Channels are stored from 0 and shown from 1.
  const int64_t ch = b->ch + 1;
  if (b->t == "cc") return base::Sprintf("CC %d · ch %d", b->cc, ch);
  if (b->t == "bend") return base::Sprintf("Pitch bend · ch %d", ch);
  if (b->t == "note") return base::Sprintf("%s · ch %d", NoteName(b->note), ch);
  if (b->t == "steps") {
    // A "steps" binding must have both less and more set, as they are dereferenced here and in
    // FitBinding.
    const deckkit::Action& less = ForOS(*b->less);
    const deckkit::Action& more = ForOS(*b->more);
    // Gives 0 for anything but a kit action, so keystrokes and texts can't match the pairs below.
    auto number = [](const deckkit::Action& a) { return a.kind == "cmd" && !a.cmd.is_keys && !a.cmd.is_text ? a.cmd.action : 0; };
    // The direction matters: 21 as less with 20 as more is "Volume", while the reverse pair is
    // named by its two labels.
    if (number(less) == 21 && number(more) == 20) return "Volume";
    if (number(less) == 24 && number(more) == 23) return "Brightness";
    return Name(less) + " / " + Name(more);
  }
  if (b->t == "scroll") return b->horizontal ? "Scroll sideways" : "Scroll";
  return "";
}

std::string Terms::ControlName(const deckkit::Key& key) const {
  const deckkit::Control& c = key.control;
  if (c.t == "xy") return "XY pad";
  if (c.t == "jog" || c.t == "knob" || c.t == "fader") return Describe(c.b);
  // A MIDI pad is titled by its note alone, while ControlDetail adds the channel, so the two
  // differ and Subtitle has something to show.
  if (c.t == "pad" && MidiPadOrToggle(c)) return NoteName(c.midi->note);
  if (c.t == "toggle" && MidiPadOrToggle(c)) return Describe(c.midi);
  if (c.t == "agent") return c.project.empty() ? base::Sprintf("Agent %d", c.slot) : c.project;
  if (c.t == "blank") return "Add a key";
  return Name(key.action);
}

std::string Terms::ControlDetail(const deckkit::Key& key) const {
  const deckkit::Control& c = key.control;
  if (c.t == "xy") return Describe(c.x) + " · " + Describe(c.y);
  if (c.t == "jog" || c.t == "knob" || c.t == "fader") return Describe(c.b);
  if (MidiPadOrToggle(c)) return Describe(c.midi);
  if (c.t == "agent") return c.project.empty() ? base::Sprintf("AI session %d", c.slot) : "The AI session in " + c.project;
  if (c.t == "blank") return "A free place on this page";
  return Detail(key.action);
}

std::string Terms::Title(const deckkit::Key& key) const {
  if (!base::TrimSpace(key.label).empty()) return key.label;
  return ControlName(key);
}

std::string Terms::Subtitle(const deckkit::Key& key) const {
  // An app key has no subtitle, even under a label of its own.
  if (key.control.t == "key" && ForOS(key.action).kind == "app") return "";
  std::string d = ControlDetail(key);
  // Drops a detail that would only repeat the title, as with an unlabelled knob, where both come
  // from Describe.
  return d == Title(key) ? "" : d;
}

std::string Terms::ActionGlyph(const deckkit::Action& a) const {
  // The Mac side gives the glyph on either computer, so a key keeps one icon wherever it is shown.
  if (a.kind == "os") return a.mac_side ? ActionGlyph(*a.mac_side) : "COMMAND";
  if (a.kind == "app") return "APPS";
  if (a.kind == "cmd") {
    if (a.cmd.is_text) return "WRITE";
    if (a.cmd.is_keys) return "COMMAND";
    const deckkit::KitAction* k = kit->Action(a.cmd.action);
    return k && !k->glyph.empty() ? k->glyph : "COMMAND";
  }
  if (a.kind == "agent") return "SPARKLE";
  if (a.kind == "macro") return "BOLT";
  if (a.kind == "session") return a.op == "yes" ? "CHECK" : a.op == "always" ? "BOLT" : a.op == "no" ? "CLOSE" : "TERMINAL";
  return "COMMAND";
}

std::string Terms::Glyph(const deckkit::Key& key) const {
  // An icon set on the key wins over everything derived from its control or action.
  if (!key.icon.empty()) return key.icon;
  const deckkit::Control& c = key.control;
  if (c.t == "xy") return "TOUCH";
  if (c.t == "jog") return "SWITCH";
  if (c.t == "pad" && MidiPadOrToggle(c)) return "STOP";
  if (c.t == "knob") return "SUN";
  if (c.t == "agent") return "SPARKLE";
  if (c.t == "blank") return "PLUS";
  if (c.t == "fader") return "SLIDERS";
  return ActionGlyph(key.action);
}

Fit Terms::FitAction(const std::optional<std::vector<AppEntry>>& apps, const deckkit::Action& action) const {
  const deckkit::Action& a = ForOS(action);
  if (a.kind == "app") {
    if (Resolve(a.app, mac, apps).missing) return {false, "Not on this " + Computer()};
    return {};
  }
  if (a.kind == "cmd") {
    if (a.cmd.is_keys || a.cmd.is_text || Supports(a.cmd.action)) return {};
    // On a Mac, Supports fails only for numbers missing from the kit; the reasons after this line
    // are for Linux.
    if (mac) return {false, "Not on this Mac"};
    if (a.cmd.action == 7) return {false, "No lock screen here"};
    if (a.cmd.action == 8) return {false, "No display to turn off"};
    return {false, "Only on a Mac"};
  }
  if (a.kind == "agent") {
    if (kit->FindCommand(a.tool, a.id) != nullptr) return {};
    return {false, "Not in this version"};
  }
  if (a.kind == "macro") {
    size_t failing = 0;
    // Only the works flag is counted, so a nested macro that merely skips some steps counts as
    // working.
    for (const deckkit::Step& s : a.steps) failing += !FitAction(apps, *s.action).works;
    // Tested before the skip counts, so a one-step macro whose step fails is reported as not
    // working rather than as skipping 1 step. A macro with no steps also ends here, since 0 equals
    // 0.
    if (failing == a.steps.size()) return {false, "Nothing in it works here"};
    if (failing == 1) return {true, "Skips 1 step here"};
    if (failing > 1) return {true, base::Sprintf("Skips %d steps here", failing)};
    return {};
  }
  return {};
}

Fit Terms::FitBinding(const std::optional<deckkit::Binding>& b) const {
  if (!b || b->t != "steps") return {};
  // The first failing side supplies the reason. No app list is passed, so app steps are judged
  // without one.
  if (Fit f = FitAction(std::nullopt, *b->less); !f.works) return f;
  return FitAction(std::nullopt, *b->more);
}

Fit Terms::FitKey(const std::optional<std::vector<AppEntry>>& apps, const deckkit::Key& key) const {
  const deckkit::Control& c = key.control;
  if (c.t == "xy") {
    Fit f = FitBinding(c.x);
    return f.works ? FitBinding(c.y) : f;
  }
  if (c.t == "jog" || c.t == "knob" || c.t == "fader") return FitBinding(c.b);
  // A pad or toggle that sends MIDI never uses its action, so only the others are judged by it.
  // MIDI pads, agent keys and blanks fall through to the default, which works.
  if (c.t == "key" || ((c.t == "pad" || c.t == "toggle") && !MidiPadOrToggle(c))) return FitAction(apps, key.action);
  return {};
}

}  // namespace quillmere::viewer::deckview
