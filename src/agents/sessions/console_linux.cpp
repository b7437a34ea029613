#include "agents/sessions/console.h"

namespace quillmere::agents::sessions {

// A Linux terminal's text comes from its multiplexer; there are no consoles to attach to.
base::Status ConsoleScreen(int64_t /*pid*/, std::ostream& /*out*/) {
  return base::Fail("there are no consoles to read here");
}

base::Result<std::string> RunConsoleHelper(const std::vector<std::string>& /*argv*/, base::Duration /*limit*/) {
  return base::Fail("no console helper here");
}

ConsoleReader ConsoleHelper() { return nullptr; }

}  // namespace quillmere::agents::sessions
