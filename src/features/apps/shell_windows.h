#pragma once
// The Windows shell with its settings, for tests; the program takes
// NewSystemShell (Windows builds only).

#include <memory>

#include "features/apps/service.h"

namespace quillmere::apps {

struct WindowsShellOptions {
  // Window events of this process's own windows are heard too; the program
  // skips them (its windows are no apps), tests make their windows themselves.
  bool hear_own = false;
};

std::unique_ptr<Shell> NewWindowsShell(WindowsShellOptions options);

}  // namespace quillmere::apps
