#pragma once
// The Windows shell with its settings, for tests; the program takes
// NewSystemShell (Windows builds only).

#include <chrono>
#include <memory>

#include "core/base/format.h"

#include "features/apps/service.h"

namespace quillmere::apps {

struct WindowsShellOptions {
  // Window events of this process's own windows are heard too; the program
  // skips them (its windows are no apps), tests make their windows themselves.
  bool hear_own = false;
  // How long a call waits for the shell's thread, which a desktop that stops
  // answering (a hung Explorer, a window that takes no message) can hold up.
  base::Duration deadline = std::chrono::seconds(3);
};

std::unique_ptr<Shell> NewWindowsShell(WindowsShellOptions options);

}  // namespace quillmere::apps
