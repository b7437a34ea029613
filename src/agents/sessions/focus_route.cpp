// Bringing a session's window to the front: every clue about the session
// goes to the window picker, and a window is brought forward only when the
// picker names one.

#include "agents/sessions/actor.h"
#include "core/base/log.h"

namespace quillmere::agents::sessions {

void SessionActor::Focus(const Session& s, Result& r) {
  const char* kNobody = "No window shows that session (a tmux session nobody has open).";
  if (s.found.background) {
    r.message = "That session runs in the background, with no terminal to bring forward or type into.";
    return;
  }
  if (!s.found.distro.empty()) {
    r.message = "Quillmere can't tell which window shows a session inside WSL: bring it to the front on the computer.";
    return;
  }
  if (s.found.app_pid == 0) {
    r.message = kNobody;
    return;
  }
  auto all = desktop ? desktop->Windows() : base::Result<std::vector<apps::Window>>(base::Fail("no desktop"));
  if (!all) {
    r.message = "This computer's desktop isn't answering.";
    return;
  }
  std::vector<apps::Window> windows;
  for (const auto& w : *all) {
    if (w.pid == s.found.app_pid) windows.push_back(w);
  }
  // A tmux session's folders are those its clients' editor shows, when they all agree.
  std::vector<std::string> folders;
  if (editor_folders) {
    if (s.found.tmux != 0) {
      std::vector<int> clients;
      if (auto pane = FindPane(s)) clients = Clients(*pane);
      for (size_t i = 0; i < clients.size(); ++i) {
        auto f = editor_folders(clients[i], s.found.app_pid);
        if (i == 0) {
          folders = std::move(f);
          if (folders.empty()) break;
        } else if (f != folders) {
          folders.clear();
          break;
        }
      }
    } else {
      folders = editor_folders(static_cast<int>(s.found.pid), s.found.app_pid);
    }
  }
  Picked picked = pick_window ? pick_window(s, windows, folders) : Picked{-1, "no picker"};
  base::Logf("agent sessions: focus %s: %s, among %d windows", s.ID(), picked.why, static_cast<int>(windows.size()));
  if (picked.index < 0 || static_cast<size_t>(picked.index) >= windows.size()) {
    if (windows.empty()) {
      r.message = kNobody;
    } else {
      const std::string app = windows.front().app_name.empty() ? "its app" : windows.front().app_name;
      r.message = "Couldn't tell which of " + app + "'s windows shows it, so nothing was brought forward.";
    }
    return;
  }
  const apps::Window& w = windows[static_cast<size_t>(picked.index)];
  if (auto went = desktop->WindowAction("go", w.id); !went) {
    r.message = went.error().message();
    return;
  }
  r.how = "window";
  r.window = w;
}

}  // namespace quillmere::agents::sessions
