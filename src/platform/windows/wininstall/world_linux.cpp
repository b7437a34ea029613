/*
 * Gives Linux's fixed answers for the installer: no world, empty texts, a console taken for
 * granted, and boxes written to standard error.
 */
#include <iostream>

#include "platform/windows/wininstall/world.h"

namespace quillmere::wininstall {

std::unique_ptr<World> ThisWorld() { return nullptr; }
std::pair<std::string, std::string> UserFolders() { return {}; }
std::string KnownLocalAppData() { return ""; }
std::string Native() { return ""; }
bool HasConsoleWindow() { return true; }
void TellBox(const std::string& text, bool) { std::cerr << text << "\n"; }

}  // namespace quillmere::wininstall
