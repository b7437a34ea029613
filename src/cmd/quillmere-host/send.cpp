#include "cmd/quillmere-host/commands.h"
#include "files/local.h"

namespace quillmere::cmd {

int Send(const Invocation& inv) {
  if (base::Status s = files::SendLocal(std::u8string(inv.flags.dir.begin(), inv.flags.dir.end()), inv.args, inv.out); !s) {
    inv.err << s.error().message() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace quillmere::cmd
