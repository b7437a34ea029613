#pragma once
// `console-screen <pid>`: writes the rows of that process's console window
// to standard output, for the sessions' screen reader (a separate process,
// so the host itself never attaches to another console).

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int ConsoleScreenCommand(const Invocation& inv);

}  // namespace quillmere::cmd
