// Where the agents' programs are installed on Linux: programs have no
// extension and must be executable.

#include <unistd.h>

#include <filesystem>

#include "agents/limits/programs.h"

namespace quillmere::agents::limits::internal {

namespace fs = std::filesystem;

std::vector<std::string> InstallDirs(const std::string& home, const Getenv& getenv) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  for (const char* d : {".local/bin", ".claude/local", ".npm-global/bin", ".volta/bin", ".bun/bin"}) {
    out.push_back(JoinPath(home, d));
  }
  if (std::string pnpm = getenv("PNPM_HOME"); !pnpm.empty()) out.push_back(pnpm);
  return out;
}

std::vector<std::string> ProgramExts(const Getenv&) { return {""}; }

std::vector<std::string> OwnPrograms(const std::string&, const std::string&) { return {}; }

bool Runnable(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace quillmere::agents::limits::internal
