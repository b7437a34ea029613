/*
 * Finds a numbered yes/no menu near the end of a terminal screen and works out which key answers
 * each entry. ParseChoices cleans the last lines, reads each as a possible entry, and walks from
 * the lowest entry up to number 1. It then checks the pointer, the lines below, the labels and the
 * text around the menu against the ask, and gives up at the first mismatch. The lines and entries
 * are views into one local copy of the screen, so what is returned is copied into strings of its
 * own. Readable is the cheap test on an ask before there is a screen, and AskedOf copies out the
 * fields that parsing needs.
 */
#include "agents/activity/choices.h"

#include <algorithm>

#include "agents/activity/redact.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

using base::DecodeRune;

constexpr size_t kKeptLines = 60;
// The entry above may be at most this many lines up, which leaves room for three wrapped or blank
// lines between two entries.
constexpr size_t kRunGap = 4;
constexpr size_t kLinesBelow = 8;
constexpr size_t kPlanLinesAbove = 6;
constexpr size_t kEvidenceLinesAbove = 20;
constexpr size_t kLabelChars = 200;

bool IsPointer(long r) {
  switch (r) {
    case 0x276F: case 0x203A: case '>': case 0x25B8: case 0x25B6: case 0x2192: case 0x27A4:
      return true;
    default:
      return false;
  }
}

bool IsFrame(long r) {
  switch (r) {
    case 0x2502: case 0x2503: case 0x2551: case 0x258C: case 0x2590: case 0x258E: case 0x258D: case 0x254E:
    case 0x2506:
      return true;
    default:
      return false;
  }
}

// The last character's start in s (s not empty).
size_t LastRuneStart(std::string_view s) {
  // Steps back over at most three continuation bytes, the longest tail a UTF-8 character has. If
  // decoding from there does not end exactly at the end of s, the bytes are malformed and the last
  // byte counts as a character by itself.
  size_t b = s.size() - 1;
  while (b > 0 && s.size() - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  if (DecodeRune(s.substr(b)).second != s.size() - b) b = s.size() - 1;
  return b;
}

long RuneBefore(std::string_view s, size_t pos) {
  // -1 stands for the start of the text, where there is no character to decode.
  if (pos == 0) return -1;
  const size_t b = LastRuneStart(s.substr(0, pos));
  return DecodeRune(s.substr(b, pos - b)).first;
}

template <class Pred>
std::string_view TrimWhile(std::string_view s, Pred drop) {
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    if (!drop(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t b = LastRuneStart(s);
    if (!drop(DecodeRune(s.substr(b)).first)) break;
    s = s.substr(0, b);
  }
  return s;
}

// Spaces and frame characters go in whatever order they are mixed, so "│  ❯ 1. Yes  │" becomes "❯
// 1. Yes". Pointers are not frame characters and stay for OptionOf.
std::string_view StripLine(std::string_view line) {
  return TrimWhile(line, [](long r) { return base::IsUnicodeSpace(r) || IsFrame(r); });
}

struct MenuLine {
  bool pointer = false;
  int number = 0;
  std::string_view text;
};

// An entry is an optional pointer, one digit from 1 to 9, "." or ")", a space and some text. "❯ 2.
// No (esc)" gives pointer true, number 2 and text "No (esc)"; "1.Yes" fails for want of the space,
// and "10. No" because its second character is a digit. The text is a view into line.
std::optional<MenuLine> OptionOf(std::string_view line) {
  MenuLine m;
  if (!line.empty()) {
    const auto [r, n] = DecodeRune(line);
    if (IsPointer(r)) {
      m.pointer = true;
      line.remove_prefix(n);
      while (!line.empty()) {
        const auto [s, k] = DecodeRune(line);
        if (!base::IsUnicodeSpace(s)) break;
        line.remove_prefix(k);
      }
    }
  }
  // Digit, mark, space and text need at least four bytes; this also makes the indexing below
  // valid.
  if (line.size() <= 3) return std::nullopt;
  if (line[0] < '1' || line[0] > '9') return std::nullopt;
  if (line[1] != '.' && line[1] != ')') return std::nullopt;
  const auto [s, k] = DecodeRune(line.substr(2));
  if (!base::IsUnicodeSpace(s)) return std::nullopt;
  m.text = base::TrimSpace(line.substr(2 + k));
  if (m.text.empty()) return std::nullopt;
  m.number = line[0] - '0';
  return m;
}

std::string Collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (base::IsUnicodeSpace(r)) {
      space = true;
    } else {
      // A space is written only once another character follows, so leading and trailing runs
      // vanish and inner ones shrink to one.
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool HasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (base::IsUnicodeSpace(r)) return true;
    i += n;
  }
  return false;
}

struct Labelled {
  std::string label;
  std::string hint;
  std::string first;
};

// Splits a trailing key hint off the label: "No, and tell me (esc)" gives "No, and tell me" and
// "esc". Brackets that are empty, hold a space or are longer than 12 characters remain part of the
// label, as in "No (not now please)".
std::pair<std::string, std::string> LabelOf(std::string_view text) {
  std::string_view label = text;
  std::string hint;
  if (text.ends_with(")")) {
    if (const size_t open = text.rfind('('); open != std::string_view::npos) {
      const std::string_view part = text.substr(open + 1, text.size() - 1 - (open + 1));
      if (!part.empty() && base::RuneCount(part) <= 12 && !HasSpace(part)) {
        hint = base::ToLower(part);
        label = text.substr(0, open);
      }
    }
  }
  std::string out = Collapse(label);
  for (std::string_view mark : {"\u2714", "\u2713"}) {
    if (out.ends_with(mark)) {
      // Collapsing again removes the space that stood before the check mark.
      out = Collapse(std::string_view(out).substr(0, out.size() - mark.size()));
      break;
    }
  }
  return {out, hint};
}

std::string FirstWord(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto [r, n] = DecodeRune(text.substr(i));
    if (!base::IsLetter(r)) break;
    i += n;
  }
  return base::ToLower(text.substr(0, i));
}

// The word must not follow a letter, so "plan" is not found in "explanation". Only with wordEnd
// must it also end there: "planning" matches "plan" without it, while "telling" does not match
// "tell" with it.
bool HasWordAt(std::string_view text, std::string_view word, bool wordEnd) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (base::IsLetter(RuneBefore(text, at))) continue;
    if (wordEnd) {
      const size_t end = at + word.size();
      if (end < text.size() && base::IsLetter(DecodeRune(text.substr(end)).first)) continue;
    }
    return true;
  }
  return false;
}

bool IsPlanWord(std::string_view text) {
  const std::string lower = base::ToLower(text);
  return lower.find("accept edits") != std::string::npos || lower.find("approve edits") != std::string::npos ||
         HasWordAt(lower, "plan", false);
}

// Cuts what into the pieces that should be visible near the menu, splitting at spaces and colons
// and keeping only the last part of a path: "/usr/bin/npm test" gives "npm" and "test". Single
// characters are dropped, and so are pieces with a bullet or an ellipsis, which stand for masked
// or shortened text that the screen need not show in that form.
std::vector<std::string> Evidence(std::string_view what) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    const size_t slash = piece.find_last_of("/\\");
    if (slash != std::string_view::npos) piece.remove_prefix(slash + 1);
    if (base::RuneCount(piece) > 1 && piece.find("\u2022") == std::string_view::npos &&
        piece.find("\u2026") == std::string_view::npos) {
      out.emplace_back(piece);
    }
  };
  size_t start = 0;
  for (size_t i = 0; i < what.size();) {
    const auto [r, n] = DecodeRune(what.substr(i));
    if (r == ':' || base::IsUnicodeSpace(r)) {
      take(what.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  take(what.substr(start));
  return out;
}

}  // namespace

std::optional<Choices> ParseChoices(std::string_view screen, std::string_view tool, std::string_view kind,
                                    std::string_view what, bool several) {
  if (tool != "claude-code" && tool != "codex") return std::nullopt;
  if ((kind != "permission" && kind != "plan") || several) return std::nullopt;

  std::string text;
  text.reserve(screen.size());
  for (char c : screen) {
    if (c != '\r') text += c;
  }
  std::vector<std::string_view> lines;
  // Text that ends in a newline yields one more, empty line, and that line counts towards the 60
  // kept.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() > kKeptLines) lines.erase(lines.begin(), lines.end() - kKeptLines);
  std::vector<std::optional<MenuLine>> menu(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = StripLine(lines[i]);
    menu[i] = OptionOf(lines[i]);
  }

  // The menu's last entry, then its run of entries upwards to 1.
  size_t last = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (menu[i]) {
      last = i;
      break;
    }
  }
  // A lowest entry numbered 1 is refused, because a menu needs at least two entries.
  if (last == lines.size() || menu[last]->number < 2) return std::nullopt;
  std::vector<size_t> run = {last};
  while (menu[run.back()]->number != 1) {
    const size_t top = run.back();
    const int want = menu[top]->number - 1;
    std::optional<size_t> found;
    // Takes the nearest entry above, whatever its number, and the check after the loop demands
    // exactly one less. With 1, 2, 4 the walk starts at 4, meets 2 where it wants 3, and fails.
    for (size_t k = 1; k <= kRunGap && k <= top; ++k) {
      if (menu[top - k]) {
        found = top - k;
        break;
      }
    }
    if (!found || menu[*found]->number != want) return std::nullopt;
    run.push_back(*found);
  }
  std::reverse(run.begin(), run.end());

  int highlighted = -1;
  // Exactly one entry may carry the pointer; its position in the run, counted from 0, becomes
  // highlighted.
  for (size_t i = 0; i < run.size(); ++i) {
    if (!menu[run[i]]->pointer) continue;
    if (highlighted >= 0) return std::nullopt;
    highlighted = static_cast<int>(i);
  }
  if (highlighted < 0) return std::nullopt;

  size_t below = 0;
  for (size_t i = last + 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // A later line that starts with a pointer rejects the menu, and so does a ninth line with
    // text. Blank lines are not counted.
    if (IsPointer(DecodeRune(lines[i]).first)) return std::nullopt;
    if (++below > kLinesBelow) return std::nullopt;
  }

  std::vector<Labelled> labels;
  bool anyNo = false;
  for (size_t i : run) {
    auto [label, hint] = LabelOf(menu[i]->text);
    std::string first = FirstWord(label);
    anyNo |= first == "no";
    labels.push_back({std::move(label), std::move(hint), std::move(first)});
  }
  if (labels[0].first != "yes" || !anyNo) return std::nullopt;

  const size_t firstLine = run.front();
  bool plan = false;
  for (const auto& l : labels) plan |= IsPlanWord(l.label);
  for (size_t k = 1; k <= kPlanLinesAbove && k <= firstLine; ++k) plan |= IsPlanWord(lines[firstLine - k]);
  // The wording has to agree with the kind both ways: a plan menu does not answer a permission,
  // nor a permission menu a plan.
  if ((plan ? "plan" : "permission") != kind) return std::nullopt;

  if (kind == "permission" && !what.empty()) {
    std::string near;
    const size_t from = firstLine > kEvidenceLinesAbove ? firstLine - kEvidenceLinesAbove : 0;
    for (size_t i = from; i <= last; ++i) {
      if (i > from) near += '\n';
      near += lines[i];
    }
    near = base::ToLower(near);
    // Each piece must occur somewhere between 20 lines above the menu and its last entry, ignoring
    // case. If Evidence finds no usable piece, nothing is demanded.
    for (const auto& word : Evidence(what)) {
      if (near.find(base::ToLower(word)) == std::string::npos) return std::nullopt;
    }
  }

  Choices out;
  out.highlighted = highlighted;
  for (size_t i = 0; i < run.size(); ++i) {
    const auto& l = labels[i];
    Choice c;
    // An esc hint is the key for either tool, but y, n and a count only for codex. "Yes (y)" as
    // entry 1 is thus answered with "y" in codex and with "1" in claude-code.
    if (l.hint == "esc") {
      c.key = "esc";
    } else if (tool == "codex" && (l.hint == "y" || l.hint == "n" || l.hint == "a")) {
      c.key = l.hint;
    } else {
      c.key = std::to_string(menu[run[i]]->number);
    }
    const std::string lower = base::ToLower(l.label);
    c.words = (l.first == "no" && HasWordAt(lower, "tell", true)) || lower == "no, keep planning";
    // Redaction comes before the cut, so that it sees the whole label and not a secret already
    // chopped short.
    c.label = std::string(base::TruncateRunes(Redact(l.label), kLabelChars));
    out.list.push_back(std::move(c));
  }
  return out;
}

Asked AskedOf(std::string_view tool, const Ask* ask) {
  Asked a;
  a.tool = std::string(tool);
  // Without an ask the kind stays empty, and ParseChoices then finds nothing.
  if (ask != nullptr) {
    a.kind = ask->kind;
    if (ask->doing) a.what = ask->doing->what;
    a.several = ask->several;
  }
  return a;
}

// Tests the same tools, kinds and several flag as the start of ParseChoices, and also requires an
// id.
bool Readable(std::string_view tool, const Ask* ask) {
  return (tool == "claude-code" || tool == "codex") && ask != nullptr && !ask->id.empty() && !ask->several &&
         (ask->kind == "permission" || ask->kind == "plan");
}

}  // namespace quillmere::agents::activity
