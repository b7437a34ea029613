#pragma once
// The program file as its own installer, and `uninstall`.

#include <optional>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// For a start with no arguments at all: when the running file is named as an
// installer ("quillmere-setup…"), runs the installer flow and gives its exit
// status; otherwise nothing, and the program goes on as itself.
std::optional<int> InstallerStart(const GlobalFlags& flags);
// `uninstall [--quiet]`: takes the per-user install away.
int UninstallCommand(const Invocation& inv);

}  // namespace quillmere::cmd
