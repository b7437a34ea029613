// Where the agents' programs are installed on Windows: the Node package and
// version managers, the installers' own folders, and for codex the copies
// inside the editors' extensions; programs are tried with PATHEXT's extensions.

#include <algorithm>
#include <filesystem>

#include "agents/limits/programs.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits::internal {

namespace fs = std::filesystem;

// The order is the search order. An unset NVM_SYMLINK leaves an empty entry, which ProgramDirs
// drops along with relative ones.
std::vector<std::string> InstallDirs(const std::string& home, const Getenv& getenv) {
  std::string appdata = getenv("APPDATA");
  if (appdata.empty()) appdata = JoinPath(home, "AppData\\Roaming");
  std::string local = getenv("LOCALAPPDATA");
  if (local.empty()) local = JoinPath(home, "AppData\\Local");
  const std::string program_files = getenv("ProgramFiles");
  std::vector<std::string> out{JoinPath(home, ".local\\bin"), JoinPath(home, ".claude\\local"),
                               JoinPath(appdata, "npm"), getenv("NVM_SYMLINK")};
  std::string nvm = getenv("NVM_HOME");
  if (nvm.empty()) nvm = JoinPath(appdata, "nvm");
  std::vector<std::string> versions;
  std::error_code ec;
  // A missing or unreadable folder sets ec and simply ends the loop, leaving the versions found so
  // far.
  for (fs::directory_iterator it(base::PathFromText(nvm), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathText(it->path().filename());
    std::error_code dec;
    if (name.starts_with("v") && it->is_directory(dec)) versions.push_back(base::PathText(it->path()));
  }
  // Directory order is unspecified. Sorting by name first gives the stable NewestFirst a fixed
  // order for versions that compare equal.
  std::sort(versions.begin(), versions.end());
  NewestFirst(versions, [](const std::string& p) { return base::PathText(base::PathFromText(p).filename()); });
  out.insert(out.end(), versions.begin(), versions.end());
  if (!program_files.empty()) out.push_back(JoinPath(program_files, "nodejs"));
  out.push_back(JoinPath(local, "Volta\\bin"));
  if (!program_files.empty()) out.push_back(JoinPath(program_files, "Volta"));
  std::string scoop = getenv("SCOOP");
  if (scoop.empty()) scoop = JoinPath(home, "scoop");
  out.push_back(JoinPath(scoop, "shims"));
  out.push_back(JoinPath(local, "Microsoft\\WinGet\\Links"));
  out.push_back(JoinPath(home, ".bun\\bin"));
  std::string pnpm = getenv("PNPM_HOME");
  out.push_back(pnpm.empty() ? JoinPath(local, "pnpm") : pnpm);
  return out;
}

// Keeps PATHEXT's order but only the four listed extensions, lower-cased and without repeats:
// ".EXE;.JS;.CMD;.exe" gives .exe, .cmd. If nothing remains, the defaults apply.
std::vector<std::string> ProgramExts(const Getenv& getenv) {
  static const std::vector<std::string> kDefaults{".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> out;
  for (std::string e : SplitPathList(getenv("PATHEXT"))) {
    for (char& c : e) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (std::find(kDefaults.begin(), kDefaults.end(), e) != kDefaults.end() &&
        std::find(out.begin(), out.end(), e) == out.end()) {
      out.push_back(e);
    }
  }
  return out.empty() ? kDefaults : out;
}

// Copies under .vscode come before those under .cursor whatever their versions; only within one
// editor does the newest come first. Tools other than codex get an empty list.
std::vector<std::string> OwnPrograms(const std::string& tool, const std::string& home) {
  std::vector<std::string> out;
  if (tool != "codex") return out;
  for (const char* editor : {".vscode", ".cursor"}) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(base::PathFromText(home) / editor / "extensions", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!base::PathText(it->path().filename()).starts_with("openai.chatgpt-")) continue;
      // A separate error code, so an extension without a bin folder is passed over and the outer
      // loop goes on.
      std::error_code bec;
      for (fs::directory_iterator b(it->path() / "bin", bec), bend; !bec && b != bend; b.increment(bec)) {
        const fs::path exe = b->path() / "codex.exe";
        std::error_code xec;
        if (fs::exists(exe, xec)) found.push_back(base::PathText(exe));
      }
    }
    std::sort(found.begin(), found.end());
    // ExtensionVersion climbs three levels from the file, which matches the
    // extension/bin/platform/codex.exe paths collected above.
    NewestFirst(found, ExtensionVersion);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Being a regular file is enough here, as there is no execute permission check; callers choose the
// extension through ProgramExts beforehand.
bool Runnable(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(base::PathFromText(path), ec);
}

}  // namespace quillmere::agents::limits::internal
