#pragma once
// This process's own world for the installer and the uninstall command:
// the system's answers and boxes on Windows; on Linux, where nothing is
// installed per user, no world at all.

#include <memory>
#include <string>
#include <utility>

#include "platform/windows/wininstall/flow.h"

namespace quillmere::wininstall {

// The installer's world, or null where there is none (Linux).
std::unique_ptr<World> ThisWorld();
// Local and Roaming AppData: the system's known folders when they are
// absolute paths, else LOCALAPPDATA and APPDATA when they are; else empty.
std::pair<std::string, std::string> UserFolders();
// The system's own Local AppData folder; empty when it gives none.
std::string KnownLocalAppData();
// The machine's own processor ("amd64", "arm64"), also under emulation; empty for others.
std::string Native();
// Whether the process has a console window (on Linux: always, the terminal's).
bool HasConsoleWindow();
// A message box for a process without a window: a warning or an information.
void TellBox(const std::string& text, bool warning);

}  // namespace quillmere::wininstall
