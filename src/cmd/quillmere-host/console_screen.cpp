/*
 * Checks that one process id was given and writes that console's rows to the command's output, or
 * reports why not.
 */
#include "cmd/quillmere-host/console_screen.h"

#include <ostream>

#include "agents/sessions/console.h"
#include "core/base/format.h"

namespace quillmere::cmd {

int ConsoleScreenCommand(const Invocation& inv) {
  namespace sessions = agents::sessions;
  auto pid = sessions::ConsolePid(inv.args);
  if (!pid) {
    // With extra words the second is quoted, so "12 34" complains about "34"; with none there is
    // nothing to quote.
    return UsageError(inv, "console-screen",
                      inv.args.empty() ? "give the process id" : base::Sprintf("%q: give one process id above 0",
                                                                                inv.args.size() > 1 ? inv.args[1] : inv.args[0]));
  }
  if (auto done = sessions::ConsoleScreen(*pid, inv.out); !done) {
    inv.err << done.error().message() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace quillmere::cmd
