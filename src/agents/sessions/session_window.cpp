/*
 * Ties sessions to windows by title and reads an editor's workspace folders from its lock files.
 * Desktop windows are first turned into plain ones in the same order, matched by WindowOf or
 * FocusWindow, and then looked up again to give an index into the caller's list. For folders, a
 * process's environment gives a port, the port names a lock file, and LockFolders accepts that
 * file only if its pid belongs to the app. Where several windows could show a session equally
 * well, WindowOf and TitleOf give no answer rather than a guess.
 */
#include "agents/sessions/session_window.h"

#include <filesystem>
#include <system_error>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "features/apps/apps.h"

namespace quillmere::agents::sessions {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kLockMost = 65536;

// The mark becomes a plain int so that 0 stays free for "no title found". A session without a tool
// is matched with an empty tool id.
int MarkFor(std::string_view title, const Found& f) {
  return static_cast<int>(MarkOf(title, f.tool ? std::string_view(f.tool->id) : std::string_view()));
}

// The first entry of each name in a NUL-separated environment, valid UTF-8 only.
std::optional<std::string> EnvEntry(std::string_view env, std::string_view name) {
  // The "=" belongs to the prefix, so a longer name that merely starts with this one does not
  // match.
  const std::string prefix = std::string(name) + "=";
  while (!env.empty()) {
    const size_t nul = env.find('\0');
    std::string_view entry = env.substr(0, nul);
    // A last entry without a closing NUL is still read; the rest then becomes empty and ends the
    // loop.
    env = nul == std::string_view::npos ? std::string_view() : env.substr(nul + 1);
    if (!entry.starts_with(prefix)) continue;
    entry.remove_prefix(prefix.size());
    if (!base::IsValidUtf8(entry)) return std::nullopt;
    return std::string(entry);
  }
  return std::nullopt;
}

// Accepts digits only, with a value above zero, so the text can go into a file name without
// bringing a path separator along. Nine digits at most keep std::stol in range even where long has
// 32 bits: 999999999 is below 2147483647.
bool WholePort(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stol(s) > 0;
}

// A lock file read only when it stays a regular file of at most 64 KiB.
std::optional<std::string> LockFile(const fs::path& path) {
  std::error_code ec;
  auto small = [&] { return fs::is_regular_file(path, ec) && !ec && fs::file_size(path, ec) <= kLockMost && !ec; };
  if (!small()) return std::nullopt;
  auto text = base::ReadFile(path);
  // Size and type are checked again because the file can change between the first check and the
  // read.
  if (!text || text->size() > kLockMost || !small()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Exactly one window must show one of the session's own titles. With two windows both titled "Fix
// login", n is 2 and the result is empty.
std::optional<Window> WindowOf(const std::vector<Window>& windows, const Found& found) {
  if (found.tool == nullptr) return std::nullopt;
  std::optional<Window> out;
  int n = 0;
  for (const Window& w : windows) {
    for (const std::string& own : found.own_titles) {
      if (TitleShows(w.title, found.tool->id, own)) {
        out = w;
        ++n;
        // A window that fits several own titles must count once, or it would look like two
        // windows.
        break;
      }
    }
  }
  if (n != 1) return std::nullopt;
  return out;
}

// The session's own title decides first. Without such a match, a marked window is taken only if
// the app has one agent tab and one marked window, since any second one leaves open which belongs
// to which.
TabTitle TitleOf(const std::vector<Tab>& tabs, const std::vector<Window>& windows, const Found& found) {
  if (auto w = WindowOf(windows, found)) return {w->title, MarkFor(w->title, found)};
  int agents = 0;
  for (const Tab& t : tabs) agents += t.tool != nullptr ? 1 : 0;
  if (agents == 1) {
    const Window* marked = nullptr;
    int n = 0;
    for (const Window& w : windows) {
      if (MarkFor(w.title, found) != static_cast<int>(Mark::None)) {
        marked = &w;
        ++n;
      }
    }
    if (n == 1) return {marked->title, MarkFor(marked->title, found)};
  }
  return {};
}

std::string SteadyTabTitle(std::string_view title, const Found& found) {
  std::string t(base::TruncateRunes(SteadyTitle(title), 80));
  if (t.empty()) return "";
  const std::string lower = base::ToLower(t);
  // Both sides are lowered, so in the folder /home/ana/shop the title "SHOP" says nothing new and
  // is dropped.
  if (!found.dir.empty() && lower == base::ToLower(LastElement(found.dir))) return "";
  // The tool's id is compared as it stands, so this match relies on ids being in lower case.
  if (found.tool && (lower == base::ToLower(found.tool->name) || lower == found.tool->id)) return "";
  return t;
}

FocusPick FocusWindow(const std::vector<Tab>& tabs, const std::vector<Window>& windows, const std::string& home,
                      bool editor, const Session& session, const std::vector<std::string>& folders) {
  WindowClues clues;
  // Holds until another tab runs the same tool; the loop below clears it.
  clues.only_of_tool = true;
  clues.tool = session.found.tool;
  clues.dir = session.found.dir;
  clues.name = session.title;
  clues.own_titles = session.found.own_titles;
  clues.folders = folders;
  clues.editor = editor;
  clues.home = home;
  for (const Tab& t : tabs) {
    // Shells give no clue, and the session's own tab must not count as a rival to itself.
    if (t.tool == nullptr || t.pid == session.found.pid) continue;
    if (t.tool == session.found.tool) clues.only_of_tool = false;
    if (!t.directory.empty()) clues.others.push_back(t.directory);
  }
  if (!windows.empty()) clues.app_name = windows.back().app_name;
  std::vector<std::string> titles;
  titles.reserve(windows.size());
  for (const Window& w : windows) titles.push_back(w.title);
  const Pick p = PickWindow(titles, true, clues);
  // Titles were collected in window order, so the picked index is valid for windows too. A
  // negative index leaves the window empty but keeps the reason and the count.
  FocusPick out{std::nullopt, p.index, p.why, p.count};
  if (p.index >= 0) out.window = windows[static_cast<size_t>(p.index)];
  return out;
}

std::vector<std::string> LockFolders(std::string_view bytes, int app_pid, const ParentOf& parent) {
  auto o = StrictObject(bytes);
  if (!o) return {};
  auto pid = StrictNumber(*o, "pid");
  // The pid must be a whole number that fits an int: 12.5 is cut to 12, differs from itself and is
  // refused.
  if (!pid || *pid != static_cast<double>(static_cast<int64_t>(*pid)) || *pid < 1 || *pid > 2147483647) return {};
  const int editor = static_cast<int>(*pid);
  // The editor may be the app or its direct child, no deeper. Without a parent function only the
  // app itself passes.
  if (editor != app_pid && (!parent || parent(editor) != app_pid)) return {};
  auto list = o->find("workspaceFolders");
  if (list == o->end()) return {};
  auto j = base::ParseJson(list->second);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *j) {
    // One entry of another type discards the whole list, while empty strings are just left out.
    if (!e.is_string()) return {};
    if (auto s = e.get<std::string>(); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> EditorFolders(const std::string& root, const std::string& home, int pid, int app_pid,
                                       const ParentOf& parent) {
  if (app_pid <= 0) return {};
  const int candidates[] = {pid, parent ? parent(pid) : 0};
  for (int c : candidates) {
    // 0 means the parent is unknown, and 1 is the init process.
    if (c <= 1) continue;
    auto env = base::ReadFile(base::PathFromText(root) / std::to_string(c) / "environ");
    if (!env) continue;
    const std::string port = EnvEntry(*env, "CLAUDE_CODE_SSE_PORT").value_or("");
    // A missing or unusable port moves on to the parent process; with a usable one the search ends
    // at this candidate, even if no lock file fits.
    if (!WholePort(port)) continue;
    // The first candidate with a port decides.
    const fs::path standard = base::PathFromText(home) / ".claude";
    std::vector<fs::path> folders;
    if (auto config = EnvEntry(*env, "CLAUDE_CONFIG_DIR"); config && !config->empty()) {
      fs::path cleaned = base::PathFromText(*config).lexically_normal();
      // Normalizing "/x/cfg/." leaves "/x/cfg/", which has no file name; its parent path is
      // "/x/cfg" without the slash.
      if (!cleaned.has_filename() && cleaned.has_parent_path()) cleaned = cleaned.parent_path();
      // Compared without regard to case, so a setting that names the default folder does not have
      // it searched twice.
      if (base::ToLower(base::PathText(cleaned)) != base::ToLower(base::PathText(standard.lexically_normal()))) {
        folders.push_back(cleaned);
      }
    }
    folders.push_back(standard);
    for (const fs::path& f : folders) {
      auto bytes = LockFile(f / "ide" / base::PathFromText(port + ".lock"));
      if (!bytes) continue;
      if (auto found = LockFolders(*bytes, app_pid, parent); !found.empty()) return found;
    }
    return {};
  }
  return {};
}


namespace {

// Keeps number and order, so an index into the result is also an index into the input.
std::vector<Window> Plain(const std::vector<apps::Window>& windows) {
  std::vector<Window> out;
  out.reserve(windows.size());
  for (const apps::Window& w : windows) {
    out.push_back({w.id, static_cast<int>(w.pid), w.app_name, w.app, w.title, false});
  }
  return out;
}

std::optional<size_t> IndexOf(const std::vector<apps::Window>& windows, const Window& w) {
  for (size_t i = 0; i < windows.size(); ++i) {
    const apps::Window& d = windows[i];
    // A window without an id is matched only against others without one, by pid and title; if two
    // are alike, the first is taken.
    if (w.id != 0 ? d.id == w.id : d.id == 0 && d.pid == w.pid && d.title == w.title) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> DesktopWindowOf(const std::vector<apps::Window>& windows, const Found& found) {
  auto w = WindowOf(Plain(windows), found);
  if (!w) return std::nullopt;
  return IndexOf(windows, *w);
}

std::pair<int, std::string> DesktopPick(const std::vector<Tab>& tabs, const std::vector<apps::Window>& windows,
                                        const std::string& home, const std::string& program, const Session& session,
                                        const std::vector<std::string>& folders) {
  // Anything but a terminal app hosts its terminals as panels, as the tabs are read.
  const bool editor = !windows.empty() && !apps::IsTerminal(windows.front().app, windows.front().app_name, program);
  const FocusPick p = FocusWindow(tabs, Plain(windows), home, editor, session, folders);
  // The picker's reason is returned even when no window was chosen, so the caller can tell why.
  if (!p.window) return {-1, p.why};
  auto i = IndexOf(windows, *p.window);
  if (!i) return {-1, p.why};
  return {static_cast<int>(*i), p.why};
}

}  // namespace quillmere::agents::sessions
