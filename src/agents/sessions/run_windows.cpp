#include "agents/sessions/actor.h"

namespace quillmere::agents::sessions {

// tmux panes live inside WSL or unix hosts; there is no tmux program to run here.
base::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  return base::Fail(base::Error((argv.empty() ? std::string("no program") : argv[0]) + " can't be run here"));
}

}  // namespace quillmere::agents::sessions
