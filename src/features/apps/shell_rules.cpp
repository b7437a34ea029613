/*
 * Decides, from plain strings and structs, which Start menu entries count as apps, which app a
 * window belongs to, and what an action or a window event leads to. Effects on the system pass
 * through the caller's WindowActor, and file checks through the exists callback. StartApps filters
 * entries with IsStartApp, and AppFor gives that list to ByOtherName once direct matches fail.
 * NameApp sets a window's app, app_name and path, which RunningOf and ActOnApp group, match and
 * report by, so a snapshot has to be named before it reaches them. UseTable is the one piece that
 * changes between calls.
 */
#include "features/apps/shell_rules.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/base/format.h"
#include "core/base/unicode.h"

namespace quillmere::apps {

namespace {

bool Same(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

bool EndsWithFold(std::string_view s, std::string_view end) {
  // The size test has to come first: with "ab" against ".exe" the subtraction 2 - 4 would wrap and
  // substr would throw.
  return s.size() >= end.size() && Same(s.substr(s.size() - end.size()), end);
}

// The extension from the last "." after the last slash, with backslashes read as slashes.
std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "c:/t.d/tool" the dot is at 4 and the
  // slash at 6, so the result is "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

// Searched for anywhere inside the lower-cased name, so entries must be lower case, and a longer
// word that contains one of them matches too.
constexpr std::array<std::string_view, 14> kNotAppWords = {
    "uninstall", "readme",  "read me", "help",    "documentation", "manual",   "website",
    "release notes", "license", "licence", "what's new", "web site", "support", "faq"};
// Compared whole with the extension of a lower-cased target, so each entry needs its dot and lower
// case.
constexpr std::array<std::string_view, 12> kNotAppExtensions = {".md",  ".chm", ".hlp", ".htm", ".html", ".ini",
                                                                 ".log", ".pdf", ".rtf", ".txt", ".url",  ".xml"};
// Matched exactly, case included. Every class that SortFront names is also in this list, so none
// of those windows passes PersonWindow.
constexpr std::array<std::string_view, 15> kShellClasses = {"Progman",
                                                            "WorkerW",
                                                            "Shell_TrayWnd",
                                                            "Shell_SecondaryTrayWnd",
                                                            "Windows.UI.Core.CoreWindow",
                                                            "XamlExplorerHostIslandWindow",
                                                            "MultitaskingViewFrame",
                                                            "ForegroundStaging",
                                                            "TaskListThumbnailWnd",
                                                            "Windows.UI.Input.InputSite.WindowClass",
                                                            "ApplicationManager_ImmersiveShellWindow",
                                                            "EdgeUiInputTopWndClass",
                                                            "NotifyIconOverflowWindow",
                                                            "TopLevelWindowForOverflowXamlIsland",
                                                            "Shell_InputSwitchTopLevelWindow"};

template <size_t N>
bool Among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The length test comes first so that s[0] and s[1] exist. The character before the colon isn't
// checked, and "C:" alone is too short.
bool IsPathName(std::string_view s) { return s.size() > 2 && (s[1] == ':' || (s[0] == '\\' && s[1] == '\\')); }

bool IsStartApp(std::string_view id, std::string_view name, std::string_view target) {
  const std::string lower = base::ToLower(name);
  for (auto word : kNotAppWords) {
    if (lower.find(word) != std::string::npos) return false;
  }
  // An entry without a target is judged by its id, which may itself be a path or a web address.
  std::string t = base::ToLower(target.empty() ? id : target);
  if (t.starts_with("http://") || t.starts_with("https://")) return false;
  std::replace(t.begin(), t.end(), '\\', '/');
  if (Among(kNotAppExtensions, Extension(t))) return false;
  // An empty name contains none of the words above, so it gets this far and is refused here.
  return !name.empty();
}

std::vector<InstalledApp> StartApps(const std::vector<StartEntry>& entries) {
  // Holds lower-cased names and ids together; an entry is dropped when either of its two was met
  // before.
  std::set<std::string> seen;
  std::vector<std::pair<std::string, InstalledApp>> kept;
  for (const auto& e : entries) {
    if (!IsStartApp(e.id, e.name, e.target)) continue;
    std::string lower = base::ToLower(e.name);
    // A dropped entry records nothing. After "beta" with id b1, "Beta" with id b2 is skipped, and
    // b2 stays free for a later entry with another name.
    if (seen.count(lower) != 0 || seen.count(e.id) != 0) continue;
    // The name is copied into the set before the move below empties it.
    seen.insert(lower);
    seen.insert(e.id);
    kept.emplace_back(std::move(lower), InstalledApp{e.id, e.name, e.path});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledApp> out;
  for (auto& [_, a] : kept) out.push_back(std::move(a));
  return out;
}

std::optional<InstalledApp> ByOtherName(std::string_view name, const std::vector<KnownApp>& known,
                                        const std::vector<InstalledApp>& installed) {
  for (const auto& k : known) {
    const auto matches = [&](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return Same(s, name); });
    };
    // A known app that matches but has none of its names installed doesn't end the search; the
    // loop goes on to the next one.
    if (!matches(k.ids) && !matches(k.names)) continue;
    // The order of k.names outranks the order of installed: with names "Terminal" and "Terminal
    // Plus" both installed, "Terminal" is returned.
    for (const auto& n : k.names) {
      for (const auto& a : installed) {
        if (Same(a.name, n)) return a;
      }
    }
  }
  return std::nullopt;
}

// Tries three ways in turn: an entry's id or target, a program file that exists, then another
// system's name. The cheap comparison goes first, so exists isn't asked about a path that an entry
// already covers.
std::optional<StartEntry> AppFor(std::string_view app, const std::vector<StartEntry>& entries,
                                 const std::vector<KnownApp>& known,
                                 const std::function<bool(const std::string&)>& exists) {
  for (const auto& e : entries) {
    // Ids must match exactly while targets ignore case. An empty target is ruled out first, or an
    // empty app would match every entry without one.
    if (e.id == app || (!e.target.empty() && Same(e.target, app))) return e;
  }
  // A share is never touched, not even to see whether it is there.
  if (IsPathName(app) && !IsUncPath(app) && exists(std::string(app))) {
    // The path serves as id, which is what Launch receives, and as target, which is what ActOnApp
    // compares with a window's exe.
    return StartEntry{std::string(app), "", std::string(app), ""};
  }
  // Going through StartApps keeps readmes and uninstallers from being found by another name,
  // although the first loop can still return one by its id.
  if (const auto other = ByOtherName(app, known, StartApps(entries))) {
    // InstalledApp carries no target, so the full entry is fetched again by id.
    for (const auto& e : entries) {
      if (e.id == other->id) return e;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> KnownFolderId(std::string_view id) {
  // The opening brace is at 0, the 36 characters at 1 to 36 and the closing brace at 37, so
  // anything after them starts at 38. An id of just 38 characters is refused, and the characters
  // between the braces aren't checked.
  if (id.size() <= 38 || id[0] != '{' || id[37] != '}') return std::nullopt;
  std::string_view rest = id.substr(38);
  // One backslash is dropped at most; an id that ends right after it gives an empty rest.
  if (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  return std::make_pair(std::string(id.substr(1, 36)), std::string(rest));
}

bool IsShellClass(std::string_view cls) { return Among(kShellClasses, cls); }

bool PersonWindow(const ShellWindow& w, bool cloaked_allowed) {
  if (!w.visible || IsShellClass(w.cls)) return false;
  if (w.cloaked && !cloaked_allowed) return false;
  // This flag overrides the tool, no-activate, owned and title tests below, but not the
  // visibility, class and cloaking tests above.
  if (w.app_window) return true;
  return !w.tool && !w.no_activate && !w.owned && !base::TrimSpace(w.title).empty();
}

FrontSort SortFront(std::string_view cls) {
  // An empty class counts as the desktop. Shell classes named in neither test, such as
  // "NotifyIconOverflowWindow", come out as kWindow.
  if (cls.empty() || cls == "Progman" || cls == "WorkerW" || cls == "Shell_TrayWnd" ||
      cls == "Shell_SecondaryTrayWnd") {
    return FrontSort::kDesktop;
  }
  if (cls == "ForegroundStaging" || cls == "MultitaskingViewFrame" || cls == "Windows.UI.Core.CoreWindow" ||
      cls == "XamlExplorerHostIslandWindow") {
    return FrontSort::kOverview;
  }
  return FrontSort::kWindow;
}

std::string ProgramName(std::string_view exe) {
  const size_t slash = exe.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  // Just this one ending is cut, in any case: "thing.Exe" gives "thing", while "tool.com" stays
  // whole.
  if (EndsWithFold(base, ".exe")) base.remove_suffix(4);
  return std::string(base);
}

std::string FriendlyName(std::string_view exe) {
  // Built on the first call and kept. Keys must be lower case without ".exe", because the lookup
  // uses the lower-cased ProgramName: a path ending in "CMD.EXE" looks up "cmd".
  static const std::map<std::string, std::string, std::less<>> names = {
      {"explorer", "File Explorer"},
      {"taskmgr", "Task Manager"},
      {"cmd", "Command Prompt"},
      {"powershell", "Windows PowerShell"},
      {"pwsh", "PowerShell"},
      {"conhost", "Console Window Host"},
      {"openconsole", "Console Window Host"},
      {"windowsterminal", "Terminal"},
      {"mstsc", "Remote Desktop Connection"},
  };
  const auto it = names.find(base::ToLower(ProgramName(exe)));
  return it == names.end() ? std::string() : it->second;
}

// The pointer leads into the caller's vector and is valid only as long as that vector isn't
// changed or destroyed.
const StartEntry* EntryFor(const std::vector<StartEntry>& entries, std::string_view aumid, std::string_view exe) {
  for (const auto& e : entries) {
    // With an aumid the exe is never consulted, even when no id matches. Without one, an empty exe
    // must match nothing, or it would equal the empty target of a packaged app.
    if (!aumid.empty() ? e.id == aumid : (!exe.empty() && Same(e.target, exe))) return &e;
  }
  return nullptr;
}

std::string HandleApp(uint64_t hwnd) { return base::Sprintf("window:%x", hwnd); }

// Reads w.exe and w.hwnd, so both have to be set before the call.
void NameApp(ShellWindow& w, std::string_view aumid, const StartEntry* entry, std::string_view description) {
  if (!aumid.empty()) {
    w.app = std::string(aumid);
  } else if (entry != nullptr) {
    w.app = entry->id;
  } else if (!w.exe.empty()) {
    w.app = w.exe;
  } else {
    // With no id and no program path, the handle still gives the window an app of its own, so
    // RunningOf doesn't merge unrelated windows under "".
    w.app = HandleApp(w.hwnd);
  }
  const std::string_view desc = base::TrimSpace(description);
  if (entry != nullptr && !entry->name.empty()) {
    // Tried before the description, so cmd.exe shows as "Command Prompt" whatever its file says
    // about itself.
    w.app_name = entry->name;
  } else if (std::string friendly = FriendlyName(w.exe); !friendly.empty()) {
    w.app_name = std::move(friendly);
  } else if (!desc.empty()) {
    w.app_name = std::string(desc);
  } else {
    w.app_name = ProgramName(w.exe);
  }
  w.path = entry != nullptr && !entry->path.empty() ? entry->path : w.exe;
}

std::vector<RunningApp> RunningOf(const std::vector<ShellWindow>& windows) {
  const uint32_t n = static_cast<uint32_t>(windows.size());
  std::vector<RunningApp> out;
  // Maps an app id to its index in out; an index stays right when out grows and moves its
  // elements.
  std::map<std::string, size_t> at;
  for (const auto& w : windows) {
    // With n = 5, never-used windows at z 0 and 3 get 5 and 2, and one with use number 1 gets 5 +
    // 1 + 1 = 7, above all never-used ones. The subtraction is unsigned, so z must lie between 0
    // and n; the floor of 1 covers z equal to n.
    uint32_t recency = w.used > 0 ? n + w.used + 1 : std::max<uint32_t>(1, n - static_cast<uint32_t>(w.z));
    auto [it, added] = at.try_emplace(w.app, out.size());
    // The first window met supplies name, path and pid, so the snapshot's order decides both these
    // and the order of the result. active starts false and hidden true because they are folded
    // with "or" and "and" below.
    if (added) out.push_back({w.app, w.app_name, w.path, w.pid, false, true, 0});
    RunningApp& a = out[it->second];
    a.active = a.active || w.focused;
    a.hidden = a.hidden && w.minimized;
    a.time = std::max(a.time, recency);
    if (std::find(a.pids.begin(), a.pids.end(), w.pid) == a.pids.end()) a.pids.push_back(w.pid);
  }
  return out;
}

// The handle becomes the id that ActOnWindow later looks for. Class, path, z, use number and style
// flags aren't passed on.
Window ToWindow(const ShellWindow& w) {
  Window out;
  out.id = w.hwnd;
  out.pid = w.pid;
  out.app = w.app;
  out.app_name = w.app_name;
  out.title = w.title;
  out.x = w.x;
  out.y = w.y;
  out.w = w.w;
  out.h = w.h;
  out.monitor = w.monitor;
  out.space = w.space;
  out.minimized = w.minimized;
  out.focused = w.focused;
  out.exe = w.exe;
  return out;
}

int PickWindow(const std::vector<const ShellWindow*>& windows, int64_t n, std::string_view title) {
  // The range is tested in 64 bits before the cast, so a huge n can't turn into a valid index.
  int pick = n >= 0 && n < static_cast<int64_t>(windows.size()) ? static_cast<int>(n) : -1;
  // For titles "one", "two", "three", n = 2 with title "one" gives 0. If no window bears the
  // title, a valid n still stands, as when a title changed after the list was made.
  if (pick < 0 || (!title.empty() && windows[pick]->title != title)) {
    for (size_t i = 0; i < windows.size(); ++i) {
      if (windows[i]->title == title) return static_cast<int>(i);
    }
  }
  return pick;
}

namespace {

Result Ok() { return {true, "", {}, ""}; }
Result Failed(std::string message) { return {false, std::move(message), {}, ""}; }

// Turns a missing entry and a refused launch into separate messages, the second ending with the
// system's own text.
Result Open(const std::optional<StartEntry>& entry, WindowActor& actor) {
  if (!entry) return Failed(kNotHere);
  if (base::Status s = actor.Launch(entry->id); !s) return Failed(kNotOpened + s.error().message());
  return Ok();
}

}  // namespace

Result ActOnApp(std::string_view op, std::string_view app, int64_t n, std::string_view title,
                const std::vector<ShellWindow>& snapshot, const std::optional<StartEntry>& entry, WindowActor& actor) {
  std::vector<const ShellWindow*> windows;
  for (const auto& w : snapshot) {
    if (windows.size() < kMaxAppWindows && w.app == app) windows.push_back(&w);
  }
  // Reached when no window carries the asked id, for instance because AppFor found the entry by
  // another name; the entry's id and program are tried instead.
  if (windows.empty() && entry) {
    for (const auto& w : snapshot) {
      if (windows.size() >= kMaxAppWindows) break;
      if (w.app == entry->id || (!entry->target.empty() && Same(w.exe, entry->target))) windows.push_back(&w);
    }
  }
  Result r;
  if (op == "windows") {
    r = Ok();
    for (size_t i = 0; i < windows.size(); ++i) {
      // The index is the number that "raise" takes back as n, so it fits only while the app's
      // windows keep their order.
      r.windows.push_back({static_cast<int64_t>(i), windows[i]->title, windows[i]->minimized});
    }
  } else if (op == "open" || op == "activate") {
    if (windows.empty()) {
      r = Open(entry, actor);
    } else {
      for (const auto* w : windows) {
        if (w->minimized) actor.Restore(w->hwnd);
      }
      // Comes after the restores, so the last request concerns the first window of the snapshot.
      r = actor.Forward(windows[0]->hwnd) ? Ok() : Failed(kNotForward);
    }
  } else if (op == "raise" || op == "hide" || op == "quit") {
    if (windows.empty()) {
      r = Failed(entry ? kNoWindows : kNotHere);
    } else if (op == "raise") {
      const int pick = PickWindow(windows, n, title);
      if (pick < 0) {
        r = Failed(kGone);
      } else {
        r = actor.Forward(windows[pick]->hwnd) ? Ok() : Failed(kNotForward);
      }
    } else if (op == "hide") {
      for (const auto* w : windows) actor.Minimize(w->hwnd);
      // Minimize reports nothing, so hiding counts as done once each window was asked.
      r = Ok();
    } else {
      bool all = true;
      // Close stands left of &&, so a refusal doesn't stop the remaining windows from being asked.
      for (const auto* w : windows) all = actor.Close(w->hwnd) && all;
      r = all ? Ok() : Failed(kNotClosed);
    }
  } else if (op == "newWindow") {
    std::optional<StartEntry> start = entry;
    // A program known just by its open windows can be started again from its exe.
    if (!start && !windows.empty() && !windows[0]->exe.empty()) {
      start = StartEntry{windows[0]->exe, "", windows[0]->exe, ""};
    }
    r = Open(start, actor);
  } else {
    r = Failed(kUnknownOp);
  }
  // Set after every branch, so failures carry the app's name too.
  r.name = !windows.empty() ? windows[0]->app_name : entry ? entry->name : "";
  return r;
}

Result ActOnWindow(std::string_view op, uint64_t id, const std::vector<ShellWindow>& snapshot, WindowActor& actor) {
  const auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const ShellWindow& w) { return w.hwnd == id; });
  // The window is looked up before op is examined, so an unknown op on a missing window reports
  // kGone.
  if (it == snapshot.end()) return Failed(kGone);
  if (op == "go") {
    if (it->minimized) actor.Restore(it->hwnd);
    return actor.Forward(it->hwnd) ? Ok() : Failed(kNotForward);
  }
  if (op == "close") return actor.Close(it->hwnd) ? Ok() : Failed(kNotClosed);
  return Failed(kUnknownOp);
}

Heard HeardOf(uint32_t event, int32_t object, int32_t child, bool top, bool foreground) {
  Heard h;
  // Zero for both means the window itself; events about a caret or an item inside it are ignored.
  if (object != 0 || child != 0) return h;
  switch (event) {
    case kEventForeground:
      h.activated = h.focus = h.front = h.change = true;
      break;
    case kEventMinimizeStart:
    case kEventMinimizeEnd:
    case kEventDestroy:
    case kEventCloaked:
    case kEventUncloaked:
      h.change = true;
      break;
    case kEventCreate:
    case kEventShow:
    case kEventHide:
      // Child windows come and go without altering the window list, so only a root window counts.
      h.change = top;
      break;
    case kEventLocation:
      h.focus = foreground;
      break;
    case kEventName:
      h.focus = foreground;
      h.change = top;
      break;
    default:
      break;
  }
  return h;
}

uint32_t UseTable::Activated(uint64_t hwnd) {
  // Incremented first, so numbers start at 1 and 0 keeps meaning never used.
  const uint32_t n = ++counter_;
  used_[hwnd] = n;
  // Checked after the insert, so activating a known handle at the bound drops nothing. The counter
  // isn't reset, so later numbers still rank above earlier ones.
  if (used_.size() > kMax) used_ = {{hwnd, n}};
  return n;
}

}  // namespace quillmere::apps
