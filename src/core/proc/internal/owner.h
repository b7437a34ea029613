#pragma once
// The platform's answer to who runs a process, before the portable rule that
// an unreadable answer counts as another user.

#include "core/base/error.h"

namespace quillmere::proc::internal {

// Whether the process runs as this program's user; a failure when either
// owner cannot be read.
base::Result<bool> OwnedByThisUser(int pid);

}  // namespace quillmere::proc::internal
