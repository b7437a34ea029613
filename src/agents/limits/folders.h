#pragma once
// Which folders the agents keep their files in: the Claude Code configuration
// folders and the Codex home folders, each an ordered list without repeats,
// found from override variables, the agents' own variables, the home folder's
// siblings and the homes of the WSL distributions.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents::limits {

// An environment's variable ("" when unset); base::EnvText is the process's.
using Getenv = std::function<std::string(const std::string&)>;

struct Folders {
  std::vector<std::string> claude, codex;
  bool operator==(const Folders&) const = default;
};

Folders Discover(const std::string& home, const Getenv& getenv);

// Path helpers: the system's separator, lexical cleaning and a path list.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
std::vector<std::string> SplitPathList(std::string_view value);
// The last element of a path.
std::string BaseName(std::string_view p);

// WSL, as the limits feature uses it.
bool WslFolder(std::string_view path);
struct OtherHome {
  std::string path;
  bool awake = false;
};
std::vector<OtherHome> OtherHomes();
// Whether a path's distribution ran when this was called; none without distributions.
std::function<bool(const std::string&)> AwakeNow();
std::vector<std::string> OthersFolders(const std::vector<OtherHome>& homes, const std::string& name,
                                       const std::function<std::vector<std::string>(const std::string&)>& find);

}  // namespace quillmere::agents::limits
