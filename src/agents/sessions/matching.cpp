/*
 * Finds the window that shows an agent session by comparing window titles with what is known of
 * the session. PickWindow prepares the titles, drops those of remote sessions, builds a ranked
 * list of clues and lets the first clue that fits any window decide. Most tests compare lower-case
 * NFC text, so both sides must have gone through NormName; own titles and tool marks are tested on
 * the raw title, where letter case counts. Paths are handled as text only, and the disk is never
 * asked.
 */
#include "agents/sessions/matching.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <utf8proc.h>

#include "core/base/format.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::sessions {

namespace {

// Claude Code's marks, in their order.
constexpr char32_t kClaudeMarks[] = {0x2733, 0x25D0, 0x25D1, 0x2802, 0x2810};
// The spaces belong to the separators, so the hyphen in "my-app" doesn't cut a title in two.
constexpr std::u32string_view kSeparators[] = {U" \u2014 ", U" \u2013 ", U" - ", U" | ", U" \u00B7 ", U" \u2022 "};

// Works on code points so that neighbours and lengths are counted in characters, not bytes. An
// undecodable byte becomes U+FFFD, and the step of at least one byte makes sure the loop ends.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    out.push_back(r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r));
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) out += base::EncodeRune(r);
  return out;
}

std::string Nfc(std::string_view s) {
  std::string valid = base::ValidUtf8(s);
  std::string out = valid;
  // utf8proc_NFC returns a malloc'd buffer that must be freed here, or null on failure, in which
  // case the merely validated text is kept.
  if (utf8proc_uint8_t* p = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()))) {
    out = reinterpret_cast<char*>(p);
    std::free(p);
  }
  return out;
}

bool TrimmedRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0x180E: case 0x200B: case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::u32string_view TrimSpaces(std::u32string_view s) {
  while (!s.empty() && base::IsUnicodeSpace(static_cast<long>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && base::IsUnicodeSpace(static_cast<long>(s.back()))) s.remove_suffix(1);
  return s;
}

// Characters that carry a word on. With "-", "_" and "." among them, "api" is not a word of its
// own in "api-old" or "api.js".
bool Joins(char32_t c) {
  if (c == '-' || c == '_' || c == '.') return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// A path split into its volume ("C:" or ""), whether it is rooted, and its parts
// with "." and ".." resolved by the text alone.
struct Parts {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> parts;
};

// Takes both slashes and a drive letter on every platform. "C:\a\.\b\..\c" gives the volume "C:",
// rooted, with the parts "a" and "c".
Parts Split(std::string_view p) {
  Parts out;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    out.volume = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  out.rooted = !p.empty() && IsSep(p.front());
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::string part(p.substr(i, j - i));
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the part before it. With nothing to take back it is dropped in a rooted
      // path, so "/../b" is "b", and kept in a relative one, so "a/../../b" is "..", "b".
      if (!out.parts.empty() && out.parts.back() != "..") {
        out.parts.pop_back();
      } else if (!out.rooted) {
        out.parts.push_back(part);
      }
      continue;
    }
    out.parts.push_back(std::move(part));
  }
  return out;
}

// Parts after slashes are made one kind and the outer ones trimmed; a drive counts as one.
int Depth(const Parts& p) { return static_cast<int>(p.parts.size()) + (p.volume.empty() ? 0 : 1); }

// Strips the decoration around a name in a title piece: a leading bullet, a leading bracket group,
// " (workspace)" and a trailing bracket group. "* [main] api [2]" loses "* ", then "[main]", then
// " [2]", and leaves "api".
std::string CutPiece(std::u32string_view piece) {
  std::u32string_view p = TrimSpaces(piece);
  for (std::u32string_view prefix : {std::u32string_view(U"\u25CF "), std::u32string_view(U"* "),
                                     std::u32string_view(U"\u2022 ")}) {
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  }
  if (p.starts_with(U"[")) {
    if (size_t close = p.find(U']'); close != std::u32string_view::npos) p = TrimSpaces(p.substr(close + 1));
  }
  // Taken off before the trailing bracket, so that "api [x] (workspace)" loses both.
  if (p.ends_with(U" (workspace)")) p.remove_suffix(std::u32string_view(U" (workspace)").size());
  if (p.ends_with(U"]")) {
    if (size_t open = p.rfind(U" ["); open != std::u32string_view::npos) p = p.substr(0, open);
  }
  return Utf8(p);
}

}  // namespace

// When something is trimmed the rest is encoded anew, and invalid bytes in it come back as U+FFFD.
std::string TrimTitle(std::string_view s) {
  std::u32string r = Runes(s);
  std::u32string_view v = r;
  while (!v.empty() && TrimmedRune(v.front())) v.remove_prefix(1);
  while (!v.empty() && TrimmedRune(v.back())) v.remove_suffix(1);
  // Keep the original bytes where they were valid.
  if (v.size() == r.size()) return std::string(s);
  return Utf8(v);
}

std::string TitleKey(std::string_view s) { return TrimTitle(Nfc(s)); }

std::string NormName(std::string_view s) {
  std::u32string r = Runes(Nfc(s));
  for (char32_t& c : r) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return Utf8(r);
}

bool PathInside(std::string_view path, std::string_view folder) {
  auto slashes = [](std::string s) {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    return s;
  };
  std::string prefix = slashes(NormName(folder));
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "/a/bc" from counting as inside "/a/b". The folder itself is not
  // inside either, as the path must be longer than the prefix.
  prefix += '/';
  const std::string p = slashes(NormName(path));
  return p.size() > prefix.size() && p.starts_with(prefix);
}

std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  const Parts p = Split(path);
  if (p.parts.empty()) return p.rooted ? "/" : ".";
  return p.parts.back();
}

std::vector<std::string> FolderAncestors(std::string_view dir, std::string_view home) {
  std::vector<std::string> out;
  if (dir.empty()) return out;
  Parts d = Split(dir);
  // Outside home the topmost folder is left out as too general: "/srv/team/api/web" gives "api",
  // "team" but not "srv". Inside home the limit is one level below it: with home "/home/u",
  // "/home/u/src/team/api" gives "team", "src".
  int least = 2;
  if (!home.empty() && PathInside(dir, home)) least = Depth(Split(home)) + 1;
  if (d.parts.empty()) return out;
  d.parts.pop_back();  // dir's parent
  while (out.size() < 4 && !d.parts.empty() && Depth(d) >= least) {
    out.push_back(d.parts.back());
    d.parts.pop_back();
  }
  return out;
}

// Cuts one ending at most: "main.cpp - API - Code" for the app "Code" becomes "main.cpp - api". A
// title that is just the app's name has no separator before it and stays whole.
std::string TitleForMatching(std::string_view raw, std::string_view app_name) {
  std::string t = NormName(raw);
  const std::string a = NormName(app_name);
  if (a.empty()) return t;
  for (std::u32string_view sep : kSeparators) {
    const std::string ending = Utf8(sep) + a;
    if (t.ends_with(ending)) {
      t.resize(t.size() - ending.size());
      return t;
    }
  }
  return t;
}

// The marks are lower case, so t must already be normalised.
bool RemoteTitle(std::string_view t) {
  for (std::string_view m : {"[ssh:", "[wsl:", "[dev container", "[codespaces", "[tunnel:"}) {
    if (t.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool TitleBounded(std::string_view t, std::string_view w) {
  const std::u32string tr = Runes(t), wr = Runes(w);
  if (wr.size() < 3) return false;
  // After a hit inside a longer word the search goes on one character later: in "api-old api" the
  // first "api" is refused for its "-" and the second is accepted.
  for (size_t at = tr.find(wr); at != std::u32string::npos; at = tr.find(wr, at + 1)) {
    const bool before = at > 0 && Joins(tr[at - 1]);
    const size_t end = at + wr.size();
    const bool after = end < tr.size() && Joins(tr[end]);
    if (!before && !after) return true;
  }
  return false;
}

// Stricter than TitleBounded: the piece must equal n once its decoration is cut, so "api" fits
// "main.cpp - api" but not "api docs".
bool TitleSegment(std::string_view t, std::string_view n) {
  if (base::RuneCount(n) < 2) return false;
  std::vector<std::u32string> pieces{Runes(t)};
  // Each round cuts the pieces left by the round before, so a title may mix separators.
  for (std::u32string_view sep : kSeparators) {
    std::vector<std::u32string> next;
    for (const std::u32string& p : pieces) {
      size_t from = 0;
      for (size_t at = p.find(sep); at != std::u32string::npos; at = p.find(sep, from)) {
        next.push_back(p.substr(from, at - from));
        from = at + sep.size();
      }
      next.push_back(p.substr(from));
    }
    pieces = std::move(next);
  }
  for (const std::u32string& p : pieces) {
    if (CutPiece(p) == n) return true;
  }
  return false;
}

std::string LeadingMark(std::string_view raw) {
  const std::string lower = base::ToLower(raw);
  if (lower.starts_with("[ ! ] action required") || lower.starts_with("[ . ] action required")) return "codex";
  auto [r, n] = base::DecodeRune(raw);
  if (r < 0) return "";
  // Must come before the range test below: U+2802 and U+2810 are Claude Code's marks but also lie
  // within U+2801 to U+28FF, and would otherwise be taken for codex.
  for (char32_t m : kClaudeMarks) {
    if (static_cast<char32_t>(r) == m) return "claude-code";
  }
  if (r >= 0x2801 && r <= 0x28FF) return "codex";
  return "";
}

bool TitleShows(std::string_view raw, std::string_view tool_id, std::string_view own) {
  if (tool_id != "claude-code") return false;
  const std::string o = TrimTitle(Nfc(own));
  if (o.empty()) return false;
  const std::string t = TrimTitle(Nfc(raw));
  for (char32_t m : kClaudeMarks) {
    const std::string mark = base::EncodeRune(m);
    // The mark may be followed by the variation selector U+FE0F, which asks for its emoji form.
    if (t == mark + " " + o || t == mark + "\uFE0F " + o) return true;
  }
  return false;
}

// The index returned refers to titles as passed in, while count covers only the windows left after
// remote ones are dropped.
Pick PickWindow(const std::vector<std::string>& titles, bool only, const WindowClues& clues) {
  struct Seen {
    // Position in titles, kept because skipped remote windows shift the positions in seen.
    size_t at;
    std::string raw, title;
  };
  std::vector<Seen> seen;
  for (size_t i = 0; i < titles.size(); ++i) {
    std::string t = TitleForMatching(titles[i], clues.app_name);
    if (RemoteTitle(t)) continue;
    seen.push_back({i, titles[i], std::move(t)});
  }
  const int count = static_cast<int>(seen.size());
  auto fallback = [&](const char* why) -> Pick {
    // The single window is taken without any clue, but only when the caller allows it.
    if (only && count == 1) return {static_cast<int>(seen.front().at), "its app's only window", 1};
    if (count == 0) return {-1, "its app has no window", 0};
    return {-1, why, count};
  };
  if (clues.folders.size() > 1) return fallback("its editor window has several folders");

  auto usable = [](const std::string& n) { return !n.empty() && n != "." && n != "/"; };
  const std::string project = clues.dir.empty() ? std::string() : NormName(LastElement(clues.dir));
  // Names that also lead to other sessions can't tell this one apart. With dir "/srv/team/api" and
  // another session in "/srv/team/web", "team" is taken and only "api" remains as a name.
  std::vector<std::string> taken;
  for (const std::string& o : clues.others) {
    taken.push_back(NormName(LastElement(o)));
    for (const std::string& a : FolderAncestors(o, clues.home)) taken.push_back(NormName(a));
  }
  auto is_taken = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  std::vector<std::string> names;
  if (!clues.dir.empty()) {
    std::vector<std::string> raw{project};
    for (const std::string& a : FolderAncestors(clues.dir, clues.home)) raw.push_back(NormName(a));
    for (std::string& n : raw) {
      // In an editor a name is used even if another session shares it.
      if (usable(n) && (clues.editor || !is_taken(n))) names.push_back(std::move(n));
    }
  }
  std::string editor_folder;
  if (clues.folders.size() == 1) {
    editor_folder = NormName(LastElement(clues.folders.front()));
    if (!usable(editor_folder)) editor_folder.clear();
  }
  std::string name = NormName(clues.name);
  // A short name, the tool's own name or the project's name says nothing of this session in
  // particular; the project has its own clue below.
  if (base::RuneCount(name) < 3 || (clues.tool && name == NormName(clues.tool->name)) || name == project) name.clear();

  struct Clue {
    const char* why;
    std::function<bool(const Seen&)> matches;
  };
  // The order of the entries is their rank. The lambdas hold references to locals, so the list
  // must not outlive this call.
  std::vector<Clue> list;
  if (!editor_folder.empty()) {
    list.push_back({"its editor window's folder", [&](const Seen& s) { return TitleSegment(s.title, editor_folder); }});
    // The same folder again, now as a word anywhere in the title, tried only when no whole piece
    // equals it.
    list.push_back({"its editor window's folder", [&](const Seen& s) { return TitleBounded(s.title, editor_folder); }});
  }
  if (!clues.editor && clues.tool && !clues.own_titles.empty()) {
    list.push_back({"its own title", [&](const Seen& s) {
                      for (const std::string& o : clues.own_titles) {
                        if (TitleShows(s.raw, clues.tool->id, o)) return true;
                      }
                      return false;
                    }});
  }
  if (!clues.editor && !name.empty()) {
    list.push_back({"its session's name", [&](const Seen& s) { return TitleBounded(s.title, name); }});
  }
  // A mark names the tool, not the session, so it counts only while no other session of that tool
  // runs in the app.
  const bool mark_clue = !clues.editor && clues.tool && clues.only_of_tool;
  // Reads clues.tool unchecked, so it may be called only when mark_clue holds.
  auto marked = [&](const Seen& s) { return Marked(s.raw, clues.tool->id); };
  if (mark_clue) list.push_back({"its tool's mark", marked});
  if (!names.empty()) {
    list.push_back({"its folder or one it's in", [&](const Seen& s) {
                      for (const std::string& n : names) {
                        if (TitleSegment(s.title, n)) return true;
                      }
                      return false;
                    }});
  }
  if (!project.empty() && (clues.editor || !is_taken(project))) {
    list.push_back({"its project", [&](const Seen& s) { return TitleBounded(s.title, project); }});
  }
  // For an editor the session's name ranks last; for a terminal it comes before the mark and the
  // folders.
  if (clues.editor && !name.empty()) {
    list.push_back({"its session's name", [&](const Seen& s) { return TitleBounded(s.title, name); }});
  }

  // A clue that fits no window is passed over. The first that fits one or more settles the matter,
  // and weaker clues are not asked to break a tie.
  for (const Clue& clue : list) {
    std::vector<const Seen*> fit;
    for (const Seen& s : seen) {
      if (clue.matches(s)) fit.push_back(&s);
    }
    if (fit.empty()) continue;
    if (fit.size() == 1) return {static_cast<int>(fit.front()->at), clue.why, count};
    if (mark_clue) {
      std::vector<const Seen*> with_mark;
      // Looks at all windows, not just the tied ones. It matters for the clues ranked above the
      // mark, since a tie on the mark itself means several windows carry it.
      for (const Seen& s : seen) {
        if (marked(s)) with_mark.push_back(&s);
      }
      if (with_mark.size() == 1) return {static_cast<int>(with_mark.front()->at), "its tool's mark", count};
    }
    return {-1, base::Sprintf("%d windows fit it equally", static_cast<int>(fit.size())), count};
  }
  return fallback("no window says it's its");
}

}  // namespace quillmere::agents::sessions
