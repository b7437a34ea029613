#pragma once
// The Windows shell's rules that need no Windows: which Start menu items are
// apps and how an app is looked up, which windows a person switches to, how
// a window is tied to its app and named, the running apps made from windows,
// the app and window actions over a snapshot, and what each window event
// signals. The Windows shell reads the desktop and hands its readings here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "features/apps/apps.h"

namespace quillmere::apps {

// One item of the Start menu's Apps folder.
struct StartEntry {
  std::string id;      // app user model id, file path, or "{known folder}\rest"
  std::string name;    // display name
  std::string target;  // what its shortcut points to, or the id as a path, or ""
  std::string path;    // a file or folder that stands for the app
  bool operator==(const StartEntry&) const = default;
};

// An app another kind of computer knows: its display names and its ids there.
struct KnownApp {
  std::vector<std::string> names, ids;
};

// A drive path ("C:...") or a network path ("\\..."), longer than 2 characters.
bool IsPathName(std::string_view s);
// Whether a Start menu item is an app rather than a readme, a help file or a web link.
bool IsStartApp(std::string_view id, std::string_view name, std::string_view target);
// The items that are apps, once per name (ignoring case) and id, sorted by lower-cased name.
std::vector<InstalledApp> StartApps(const std::vector<StartEntry>& entries);
// The installed app under one of the names of the first known app that bears
// name as a name or id (ignoring case) and has an installed name.
std::optional<InstalledApp> ByOtherName(std::string_view name, const std::vector<KnownApp>& known,
                                        const std::vector<InstalledApp>& installed);
// The entry of an app id, a program path (the path itself when it exists) or
// another computer's name for it. A network path is never examined.
std::optional<StartEntry> AppFor(std::string_view app, const std::vector<StartEntry>& entries,
                                 const std::vector<KnownApp>& known,
                                 const std::function<bool(const std::string&)>& exists);
// "{GUID}\rest" (the GUID of 36 characters between braces): the GUID and the rest.
std::optional<std::pair<std::string, std::string>> KnownFolderId(std::string_view id);

// One top-level window as the shell reads it.
struct ShellWindow {
  uint64_t hwnd = 0;
  int64_t pid = 0;
  std::string cls, title, exe, app, app_name, path;
  bool visible = false, cloaked = false, tool = false, app_window = false, no_activate = false, owned = false;
  bool minimized = false, focused = false;
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t monitor = 0, space = 0, z = 0;
  uint32_t used = 0;  // use number of its last activation; 0 for never
};

bool IsShellClass(std::string_view cls);
// Whether it is a window a person would switch to.
bool PersonWindow(const ShellWindow& w, bool cloaked_allowed);

// What the front window's class says is in front.
enum class FrontSort { kWindow, kDesktop, kOverview };
FrontSort SortFront(std::string_view cls);

// The name of a well-known system program ("cmd" is "Command Prompt"), or "".
std::string FriendlyName(std::string_view exe);
// The program's file name without its folder and a final ".exe".
std::string ProgramName(std::string_view exe);
// The entry of an app user model id (exactly) or, without one, of a program (ignoring case).
const StartEntry* EntryFor(const std::vector<StartEntry>& entries, std::string_view aumid, std::string_view exe);
// Fills the window's app, app name and path from what was read of its process.
void NameApp(ShellWindow& w, std::string_view aumid, const StartEntry* entry, std::string_view description);
std::string HandleApp(uint64_t hwnd);  // "window:" and the handle in hexadecimal

// The running apps of a snapshot in z-order, by each app's topmost window.
std::vector<RunningApp> RunningOf(const std::vector<ShellWindow>& windows);
Window ToWindow(const ShellWindow& w);

// What acts on real windows for the actions.
class WindowActor {
 public:
  virtual ~WindowActor() = default;
  virtual void Restore(uint64_t hwnd) = 0;
  virtual void Minimize(uint64_t hwnd) = 0;
  virtual bool Forward(uint64_t hwnd) = 0;  // whether it came to the front
  virtual bool Close(uint64_t hwnd) = 0;    // whether the close request was taken
  // Starts an app by its id; the error's message is the system's text.
  virtual base::Status Launch(const std::string& id) = 0;
};

inline constexpr size_t kMaxAppWindows = 30;
inline constexpr char kNotForward[] = "Windows didn't let Quillmere bring that window forward.";
inline constexpr char kNotClosed[] = "That window didn't take the request to close (it may run as administrator).";
inline constexpr char kNoWindows[] = "That app has no windows open.";
inline constexpr char kNotHere[] = "That app isn't on this computer any more.";
inline constexpr char kNotOpened[] = "Windows couldn't open that app: ";
inline constexpr char kGone[] = "That window is gone.";
inline constexpr char kUnknownOp[] = "This computer doesn't know that.";

// The place of the window picked by number (from 0) or, failing that, by exact title; -1 for none.
int PickWindow(const std::vector<const ShellWindow*>& windows, int64_t n, std::string_view title);
// An app action over a snapshot; entry is the app's lookup.
Result ActOnApp(std::string_view op, std::string_view app, int64_t n, std::string_view title,
                const std::vector<ShellWindow>& snapshot, const std::optional<StartEntry>& entry, WindowActor& actor);
// A window action on a listed window of the snapshot.
Result ActOnWindow(std::string_view op, uint64_t id, const std::vector<ShellWindow>& snapshot, WindowActor& actor);

// Window events the shell hooks.
inline constexpr uint32_t kEventForeground = 0x0003;
inline constexpr uint32_t kEventMinimizeStart = 0x0016;
inline constexpr uint32_t kEventMinimizeEnd = 0x0017;
inline constexpr uint32_t kEventCreate = 0x8000;
inline constexpr uint32_t kEventDestroy = 0x8001;
inline constexpr uint32_t kEventShow = 0x8002;
inline constexpr uint32_t kEventHide = 0x8003;
inline constexpr uint32_t kEventLocation = 0x800B;
inline constexpr uint32_t kEventName = 0x800C;
inline constexpr uint32_t kEventCloaked = 0x8017;
inline constexpr uint32_t kEventUncloaked = 0x8018;

// What one window event means.
struct Heard {
  bool change = false, focus = false, front = false;
  bool activated = false;  // the window came to the front: follow its process, count its use
  bool operator==(const Heard&) const = default;
};
// top: the window is its own root; foreground: it is the foreground window.
Heard HeardOf(uint32_t event, int32_t object, int32_t child, bool top, bool foreground);

// Use numbers of activated windows, bounded: past the bound only the newest stays.
class UseTable {
 public:
  static constexpr size_t kMax = 4000;
  uint32_t Activated(uint64_t hwnd);
  const std::map<uint64_t, uint32_t>& table() const { return used_; }
  uint32_t counter() const { return counter_; }

 private:
  std::map<uint64_t, uint32_t> used_;
  uint32_t counter_ = 0;
};

}  // namespace quillmere::apps
