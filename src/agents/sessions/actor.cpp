#include "agents/sessions/actor.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agents/sessions/console.h"
#include "agents/sessions/session_window.h"
#include "agents/tabs.h"
#include "core/base/files.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/proc/proc.h"

namespace quillmere::agents::sessions {

namespace fs = std::filesystem;

namespace {

// Tab stays; every other control character (ESC, Ctrl-C, Ctrl-D, C0, DEL, C1) is dropped.
bool Control(long r) { return r != '\t' && (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)); }

}  // namespace

std::string TypedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if (n == 0) n = 1;
    if (!Control(r)) out += text.substr(i, n);
    i += n;
  }
  return out;
}

std::string TmuxKey(const std::string& key) {
  if (key.size() == 1 && ((key[0] >= '1' && key[0] <= '9') || key == "y" || key == "n" || key == "a")) return key;
  if (key == "esc") return "Escape";
  if (key == "enter") return "Enter";
  if (key == "ctrl-c") return "C-c";
  return "";
}

std::string ReplyText(std::string_view text) {
  std::vector<std::string> pieces(1);
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < 4000; ++count) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    const std::string_view ch = text.substr(i, n == 0 ? 1 : n);
    i += n == 0 ? 1 : n;
    if (r == '\n' || r == 0x0B || r == 0x0C || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029) {
      pieces.emplace_back();
      continue;
    }
    if (Control(r)) continue;
    pieces.back() += ch;
  }
  std::string out;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

bool ReplyOK(const Do& action) {
  const std::string line = ReplyText(action.text);
  const size_t a = line.find_first_not_of(" \t");
  if (a == std::string::npos) return false;
  return action.first.empty() || (!TmuxKey(action.first).empty() && action.first != "ctrl-c");
}

std::vector<Stroke> StrokesOf(const Do& action) {
  if (action.op == "answer" || action.op == "stop") return {{action.key, ""}};
  std::vector<Stroke> plan;
  if (action.op == "reply") {
    if (!action.first.empty()) plan.push_back({action.first, ""});
    plan.push_back({"", ReplyText(action.text)});
    plan.push_back({"enter", ""});
  }
  return plan;
}

TmuxOf FindTmux(const std::string& root, const Found& f) {
  TmuxOf t;
  const fs::path server = base::PathFromText(root) / std::to_string(f.tmux);
  std::error_code ec;
  fs::path exe = fs::read_symlink(server / "exe", ec);
  std::string program = ec ? base::PathText(server / "exe") : base::PathText(exe);
  if (program.ends_with(" (deleted)")) program = base::PathText(server / "exe");
  // The server's own binary only when it is the user's and is a tmux; else tmux from PATH.
  const bool same = root == kSystemRoot ? proc::SameUser(f.tmux) : false;
  if (same && base::PathText(base::PathFromText(program).filename()).starts_with("tmux")) t.program = program;
  if (auto env = base::ReadFile(base::PathFromText(root) / std::to_string(f.pid) / "environ")) {
    std::string_view rest = *env;
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (!entry.starts_with("TMUX=")) continue;
      entry.remove_prefix(5);
      t.socket = std::string(entry.substr(0, entry.find(',')));
      break;
    }
  }
  return t;
}

namespace {

std::string FirstLine(const base::Result<std::string>& out) {
  if (out) {
    std::string_view s = base::TrimSpace(*out);
    return std::string(base::TrimSpace(s.substr(0, s.find('\n'))));
  }
  return out.error().message();
}

}  // namespace

base::Result<std::string> SessionActor::Tmux(const Pane& pane, const std::vector<std::string>& args) {
  std::vector<std::string> argv{pane.tmux.program};
  if (!pane.tmux.socket.empty()) {
    argv.push_back("-S");
    argv.push_back(pane.tmux.socket);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

base::Result<Pane> SessionActor::FindPane(const Session& s) {
  Pane pane;
  pane.tmux = FindTmux(root, s.found);
  auto panes = Tmux(pane, {"list-panes", "-a", "-F", "#{pane_id} #{pane_tty}"});
  if (!panes) return base::Fail("tmux didn't answer: " + FirstLine(panes));
  const std::string tty = TTYPath(s.found.tty);
  std::istringstream lines(*panes);
  for (std::string line; !tty.empty() && std::getline(lines, line);) {
    std::string_view l = base::TrimSpace(line);
    const size_t space = l.find(' ');
    if (space == std::string_view::npos) continue;
    if (l.starts_with("%") && base::TrimSpace(l.substr(space + 1)) == tty) {
      pane.id = std::string(l.substr(0, space));
      return pane;
    }
  }
  return base::Fail("That session's tmux pane isn't there any more.");
}

std::vector<int> SessionActor::Clients(const Pane& pane) {
  auto name = Tmux(pane, {"display-message", "-p", "-t", pane.id, "#{session_name}"});
  if (!name) return {};
  // "=" makes tmux take the name exactly, so a name with ":" or "." names no other pane.
  auto listed = Tmux(pane, {"list-clients", "-t", "=" + std::string(base::TrimSpace(*name)), "-F", "#{client_pid}"});
  if (!listed) return {};
  std::vector<int> pids;
  std::istringstream fields(*listed);
  for (std::string f; fields >> f;) {
    int pid = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), pid);
    if (ec == std::errc() && p == f.data() + f.size() && pid > 1) pids.push_back(pid);
  }
  return pids;
}

void SessionActor::SendPlan(const Session& s, const std::vector<Stroke>& plan, Result& r) {
  r.how = "tmux";
  auto pane = FindPane(s);
  if (!pane) {
    r.message = pane.error().message();
    return;
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    base::Result<std::string> out;
    if (!plan[i].key.empty()) {
      out = Tmux(*pane, {"send-keys", "-t", pane->id, TmuxKey(plan[i].key)});
    } else {
      std::string text = plan[i].text;
      if (text.ends_with(";")) text.insert(text.size() - 1, "\\");
      out = Tmux(*pane, {"send-keys", "-t", pane->id, "-l", "--", text});
    }
    if (!out) {
      r.message = "tmux didn't take the key: " + FirstLine(out);
      return;
    }
  }
}

Result SessionActor::Act(const std::optional<Session>& session, bool controls, const Do& action) {
  Result r;
  r.id = action.id;
  r.op = action.op;
  auto done = [&](std::string message, bool moved = false) {
    r.message = std::move(message);
    r.moved = moved;
    r.ok = r.message.empty();
    return r;
  };
  if (action.op != "focus" && action.op != "answer" && action.op != "reply" && action.op != "stop") {
    return done("This computer doesn't know that.");
  }
  if (!session || session->ended != Time{}) return done("That session isn't running any more.");
  if (action.op == "focus") {
    Focus(*session, r);
    return done(r.message);
  }
  if (action.op == "reply" && !ReplyOK(action)) return done("There's nothing to send.");
  const char* keys = "Only 1 to 9, y, n, a, Esc and Return can be typed there.";
  if (action.op == "answer" && (TmuxKey(action.key).empty() || action.key == "ctrl-c")) return done(keys);
  if (action.op == "stop" && action.key != "esc" && action.key != "ctrl-c") return done(keys);
  if (!controls) return done("Only a device that controls this computer can answer there.");
  if (session->found.background) {
    return done("That session runs in the background, with no terminal to bring forward or type into.");
  }
  if (!action.asked.empty()) {
    const bool asks = session->state == "waiting" && session->detail && session->detail->ask &&
                      session->detail->ask->id == action.asked;
    const bool moved = action.asked == "ready" ? !(session->state == "done" || session->state == "idle") : !asks;
    if (moved) return done("That question has moved on.", true);
  }
  if (!action.label.empty() && !LabelShown(action, *session)) return done("Its screen shows other choices now.", true);
  if (session->found.tmux != 0) {
    SendPlan(*session, StrokesOf(action), r);
    return done(r.message);
  }
  if (session->answer == "switch") {
    SendByWindow(*session, StrokesOf(action), r, nullptr);
    return done(r.message);
  }
  return done("Quillmere can't be sure the key would reach that session: bring it to the front first.");
}

void UseWindows(SessionActor& actor, const std::string& home) {
  const std::string root = actor.root;
  actor.window_of = DesktopWindowOf;
  actor.pick_window = [root, home](const Session& s, const std::vector<apps::Window>& windows,
                                   const std::vector<std::string>& folders) {
    // The app's terminals tell the other sessions' folders apart from this one's.
    const Table table = ReadTable(root);
    const Process* app = table.Find(s.found.app_pid);
    const auto tabs = Detector(ProcProbe(root)).Tabs(s.found.app_pid, true, table).second;
    auto [index, why] = DesktopPick(tabs, windows, home, app ? app->name : "", s, folders);
    return Picked{index, why};
  };
  actor.editor_folders = [root, home](int pid, int app_pid) {
    return EditorFolders(root, home, pid, app_pid, [root](int p) {
      Process proc;
      return ReadProcess(root, p, proc) ? proc.ppid : 0;
    });
  };
}

std::shared_ptr<SessionActor> TmuxActor() {
  auto actor = std::make_shared<SessionActor>();
  actor->console = ConsoleHelper();
  UseWindows(*actor, base::PathText(base::HomeFolder()));
  return actor;
}

}  // namespace quillmere::agents::sessions
