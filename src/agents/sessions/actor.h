#pragma once
// The session actor: carries out a phone's action on one agent session. A
// session inside tmux gets its keys through tmux's own send-keys (argv only,
// the pane named by its id); without a way to be sure the keys reach the
// session, the actor refuses rather than type into the wrong place.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/sessions/service.h"
#include "base/error.h"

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

class SessionActor : public Actor {
 public:
  Result Act(const std::optional<Session>& session, bool controls, const Do& action) override;

  std::string root = std::string(kSystemRoot);
  Runner run = RunProgram;
  Duration gap = std::chrono::milliseconds(100);

 private:
  void Tmux(const Session& s, const std::vector<Stroke>& plan, Result& r);
};

std::shared_ptr<Actor> TmuxActor();

}  // namespace quillmere::agents::sessions
