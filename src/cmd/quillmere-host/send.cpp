/*
 * Hands the named files to files::SendLocal with the data folder and streams, and turns its answer
 * into an exit status.
 */
#include "cmd/quillmere-host/commands.h"
#include "features/files/local.h"

namespace quillmere::cmd {

int Send(const Invocation& inv) {
  if (inv.args.empty()) return UsageError(inv, "send", "give the files to send");
  if (base::Status s = files::SendLocal(inv.flags.dir, inv.args, inv.out, inv.err); !s) {
    inv.err << s.error().message() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace quillmere::cmd
