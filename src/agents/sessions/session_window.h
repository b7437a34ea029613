#pragma once
// Tying a session to its terminal's window: the one window that surely shows
// it (its own title in the window's title), the tab title phones see, the
// clues for the window picker when a phone asks to bring it forward, and the
// workspace folders of an editor whose built-in terminal runs the session.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/engine.h"
#include "agents/sessions/matching.h"
#include "agents/tabs.h"

namespace quillmere::agents::sessions {

// The window that shows the session, or none (also when several might).
std::optional<Window> WindowOf(const std::vector<Window>& windows, const Found& found);

struct TabTitle {
  std::string title;
  int mark = 0;  // 0: no title found; else a Mark of the session's tool
};
TabTitle TitleOf(const std::vector<Tab>& tabs, const std::vector<Window>& windows, const Found& found);

// The tab title to show (at most 80 characters), or "" when it only repeats
// the folder's or the tool's name.
std::string SteadyTabTitle(std::string_view title, const Found& found);

struct FocusPick {
  std::optional<Window> window;
  int index = -1;
  std::string why;
  int count = 0;
};
// windows: the app's windows in the desktop's order.
FocusPick FocusWindow(const std::vector<Tab>& tabs, const std::vector<Window>& windows, const std::string& home,
                      bool editor, const Session& session, const std::vector<std::string>& folders);

// The parent of a process in a process table; 0 when unknown.
using ParentOf = std::function<int(int pid)>;
// The workspace folders of the editor (app_pid) whose terminal runs pid, read
// from the lock files editors connected to Claude Code keep; none when unsure.
std::vector<std::string> EditorFolders(const std::string& root, const std::string& home, int pid, int app_pid,
                                       const ParentOf& parent);
// The folders of one IDE lock file when its editor is app_pid (or its child).
std::vector<std::string> LockFolders(std::string_view bytes, int app_pid, const ParentOf& parent);

// The actor's window hooks over the desktop's windows: each desktop window
// is matched back by its id, or by its pid and title where it has no id.
// The index of the one window that surely shows the session.
std::optional<size_t> DesktopWindowOf(const std::vector<apps::Window>& windows, const Found& found);
// The index to bring forward and why; tabs: the app's terminals (for the
// other sessions' folders), program: the app's process name.
std::pair<int, std::string> DesktopPick(const std::vector<Tab>& tabs, const std::vector<apps::Window>& windows,
                                        const std::string& home, const std::string& program, const Session& session,
                                        const std::vector<std::string>& folders);

}  // namespace quillmere::agents::sessions
