#pragma once
// The session actor: carries out a phone's action on one agent session. A
// session inside tmux gets its keys through tmux's own send-keys (argv only,
// the pane named by its id); without a way to be sure the keys reach the
// session, the actor refuses rather than type into the wrong place.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/sessions/console.h"
#include "agents/sessions/service.h"
#include "core/base/error.h"
#include "features/apps/apps.h"

namespace quillmere::agents::sessions {

// One step of a keystroke plan: a key of the key table, or a run of text.
struct Stroke {
  std::string key;
  std::string text;
  bool operator==(const Stroke&) const = default;
};

// The tmux name of a key of the key table; "" when the key is not in it.
std::string TmuxKey(const std::string& key);
// A reply's text as one line (at most 4000 characters), with control
// characters other than tab dropped so nothing is sent the person did not see.
std::string ReplyText(std::string_view text);
// Text to type with every control character but tab (C0, DEL, C1) dropped.
std::string TypedText(std::string_view text);
bool ReplyOK(const Do& action);
std::vector<Stroke> StrokesOf(const Do& action);

// Runs a program with its arguments, no shell; its output and error output together.
using Runner = std::function<base::Result<std::string>(const std::vector<std::string>& argv)>;
base::Result<std::string> RunProgram(const std::vector<std::string>& argv);

// The tmux program and socket of a session (found through a process root).
struct TmuxOf {
  std::string program = "tmux";
  std::string socket;
};
TmuxOf FindTmux(const std::string& root, const Found& f);

// A session's tmux pane: the program and socket to reach it and its id.
struct Pane {
  TmuxOf tmux;
  std::string id;
};

// The desktop as the window route needs it (served by the desktop shell).
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual base::Result<apps::Focus> Focus() = 0;
  virtual base::Result<std::vector<apps::Window>> Windows() = 0;
  // "go" brings the window forward; on failure the sentence for the phone.
  virtual base::Status WindowAction(const std::string& action, uint64_t id) = 0;
};

// The computer's keyboard; false when no keys can be typed now.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool TypeKey(const std::string& name) = 0;
  virtual bool TypeText(const std::string& text) = 0;
};

// The one window of the app's windows that surely shows the session, or none.
using WindowPick = std::function<std::optional<size_t>(const std::vector<apps::Window>& windows, const Found& f)>;

// The window picker of focus: of the app's windows, the one to bring
// forward (index below 0: none) and why, given the editor folders found.
struct Picked {
  int index = -1;
  std::string why;
};
using FocusPicker = std::function<Picked(const Session& s, const std::vector<apps::Window>& windows,
                                         const std::vector<std::string>& folders)>;
// The workspace folders of the editor (app pid) whose terminal runs a process.
using FolderReader = std::function<std::vector<std::string>(int pid, int app_pid)>;

class SessionActor : public Actor {
 public:
  Result Act(const std::optional<Session>& session, bool controls, const Do& action) override;

  bool ReadsChoices(const Session& s) const override;
  std::optional<agents::activity::Choices> ScreenChoices(const std::string& tool, const std::string& kind,
                                                 const std::string& what, bool several, const Session& s) override;
  Typed TypeLine(const std::string& text, const std::function<bool()>& still, const Session& s) override;
  std::optional<std::vector<std::string>> PaneText(const Session& s) override;
  std::pair<bool, bool> PaneInUse(Duration within, Time now, const Session& s) override;

  // What the session's terminal shows now, or nothing.
  std::optional<std::string> Screen(const Session& s);
  // Whether the screen still shows the choice the phone picked.
  bool LabelShown(const Do& action, const Session& s);

  // The session's pane; on failure the sentence for the phone.
  base::Result<Pane> FindPane(const Session& s);
  // One tmux command for the pane's server (its socket first).
  base::Result<std::string> Tmux(const Pane& pane, const std::vector<std::string>& args);
  // The tmux session's attached clients' pids; none on any failure.
  std::vector<int> Clients(const Pane& pane);

  // Types a plan on the keyboard with the session's window in front,
  // checking before each piece of text and before Return.
  void TypeKeys(const std::vector<Stroke>& plan, const std::function<bool()>& check, Result& r);

  std::string root = std::string(kSystemRoot);
  Runner run = RunProgram;
  ConsoleReader console;  // absent: only tmux panes can be read
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Keyboard> keys;
  WindowPick window_of;  // absent: no window can be told for sure
  FocusPicker pick_window;  // absent: no window is picked
  FolderReader editor_folders;  // absent: no editor folders
  Duration gap = std::chrono::milliseconds(100);
  Duration settle = std::chrono::milliseconds(250);
  Duration wait = std::chrono::seconds(1);
  Duration pace = std::chrono::milliseconds(20);
  Duration look = std::chrono::milliseconds(20);  // between looks at the focus

 private:
  void SendPlan(const Session& s, const std::vector<Stroke>& plan, Result& r);
  // Brings the session's window to the front.
  void Focus(const Session& s, Result& r);
  // The window route: brings the session's window forward, types, puts the previous one back.
  void SendByWindow(const Session& s, const std::vector<Stroke>& plan, Result& r, const std::function<bool()>& still);
};

// Plugs the window matching and editor folders of the actor's root into its hooks.
void UseWindows(SessionActor& actor, const std::string& home);

// The actor of this program, with the console helper where there is one.
std::shared_ptr<SessionActor> TmuxActor();

}  // namespace quillmere::agents::sessions
