#pragma once
// The platform facts ThisEnv and Guarding need.

#include <string>
#include <vector>

namespace quillmere::agents::guard::platform {

extern const bool kWindows;
std::string WorkingFolder();  // "" on failure
std::string ProgramFile();    // the running executable, links resolved when possible
std::string Absolute(const std::string& path);  // "" when it cannot be made absolute
bool ExistsNoFollow(const std::string& path);
std::vector<std::string> TempRoots();

}  // namespace quillmere::agents::guard::platform
