#pragma once
// The words in which every desktop shell describes apps and windows and in
// which every feature reads them, with the tests that several features share:
// whether an app is a terminal or an editor, and the key of an app's picture.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::apps {

// The answer to any app or window request when the desktop's shell is not there to take it.
inline constexpr char kNotAnswering[] = "This computer's desktop isn't answering.";

struct InstalledApp {
  std::string id;    // the app's identity for the shell (an app user model id or a program path on Windows)
  std::string name;  // display name
  std::string path;  // the file that stands for the app: its program or shortcut
};

struct RunningApp {
  std::string id;
  std::string name;
  std::string path;
  int64_t pid = 0;
  bool active = false;  // it owns the window in front
  bool hidden = false;
  uint32_t time = 0;  // larger is more recently used
  // Every process with a window of the app, pid among them: an ask naming
  // any of them names the app.
  std::vector<int64_t> pids{};
  bool Owns(int64_t p) const { return p == pid || std::find(pids.begin(), pids.end(), p) != pids.end(); }
};

struct AppWindow {
  int64_t n = 0;  // place in its app's window list, from 0
  std::string title;
  bool minimized = false;
  bool operator==(const AppWindow&) const = default;
};

// The answer of an app or window action.
struct Result {
  bool ok = false;
  std::string message;  // a sentence for the person; empty on success
  std::vector<AppWindow> windows;
  std::string name;  // the app's display name, may be empty
};

struct Window {
  uint64_t id = 0;
  int64_t pid = 0;
  std::string app;  // the app id
  std::string app_name;
  std::string title;
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t monitor = -1;  // index into the monitor list
  int64_t space = 0;     // virtual desktop from 0; -1 when not among the listed ones yet shown
  bool minimized = false;
  bool focused = false;
  std::string exe{};  // program file, may be empty
};

struct Monitor {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// The whole window picture of one moment.
struct Windows {
  std::vector<Window> windows;
  std::vector<Monitor> monitors;
  int64_t spaces = 0;
  int64_t active_space = 0;
};

// What is in front.
struct Focus {
  std::optional<Window> window;
  bool dialog = false;    // the window in front has an owner window
  bool overview = false;  // the task view or a shell overlay is in front
  Monitor screen;
};

// A row of the app catalog.
struct Entry {
  std::string id;
  std::string name;
  bool running = false;
  bool icon = false;  // an icon can be had
};

// The key of one picture of one app: "id@seconds" with the modification time
// of its path, so a changed file gives a new key; "" when the id or path is
// empty, the path cannot be examined, or it names a network share (which is
// never touched).
std::string IconKey(std::string_view id, std::string_view path);

// Whether a path names a network share ("\\server\share" or "//server/share").
bool IsUncPath(std::string_view path);

// The three lower-case keys of an app: from its id, its name and its program.
std::array<std::string, 3> AppKeys(std::string_view id, std::string_view name, std::string_view program);

// Whether the app is a terminal; never when it is an editor.
bool IsTerminal(std::string_view id, std::string_view name, std::string_view program);
// Whether the app is an editor whose terminals are panels.
bool IsEditor(std::string_view id, std::string_view name, std::string_view program);

}  // namespace quillmere::apps
