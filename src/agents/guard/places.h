#pragma once
// Where Claude Code and Codex keep their settings: the agent's own folder and
// the file the guard's hook goes into.

#include <filesystem>
#include <functional>
#include <string>

namespace quillmere::agents::guard {

struct Places {
  std::string home;  // the folder under which the agents' folders lie
  // The environment; absent means the process environment.
  std::function<std::string(const std::string&)> getenv;

  std::string Folder(const std::string& agent) const;
  std::string File(const std::string& agent) const;
  // File with symbolic links resolved; File itself when that fails.
  std::string Target(const std::string& agent) const;
};

// own: the program runs with a data folder of its own (dir); the agents'
// folders then lie under it, and a variable naming a folder outside it is
// ignored.
Places PlacesFor(const std::filesystem::path& home, const std::filesystem::path& dir, bool own);
// The same over a given environment (absent: the process environment).
Places PlacesForWith(const std::filesystem::path& home, const std::filesystem::path& dir, bool own,
                     std::function<std::string(const std::string&)> getenv);

}  // namespace quillmere::agents::guard
