#pragma once
// The developer tools' caches that the agents' work fills (one fixed table of
// folders and the command lines that clean them), and Docker's own report of
// its disk use. Nothing here cleans anything: the commands are text for the user.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/disk/paths.h"
#include "core/base/context.h"

namespace quillmere::agents::disk {

// An environment variable's value; nothing when it is not set.
using Env = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
Env ProcessEnv();

struct CacheDef {
  std::string id;
  std::string path;
  std::string clean;  // "" when there is none
};

// The table's rows with their folders for this shell, in table order.
std::vector<CacheDef> CacheTable(const Shell& sh, const Env& env);
// The rows whose folder is an existing directory.
std::vector<CacheDef> PresentCaches(const Shell& sh, const Env& env);
// The milder command of a cache id, "" when it has none.
std::string_view SaferClean(std::string_view id);

// The Docker program's path, or "" when there is none.
std::string DockerProgram(const std::string& home);

struct DockerDF {
  int64_t size = 0;
  int64_t reclaimable = 0;
  bool ok = false;
};
// Asks the program for its disk use, killed after 10 s or when ctx is done.
DockerDF QueryDocker(const base::Context& ctx, const std::string& program);
DockerDF ParseDockerDF(std::string_view out);
// "1.5kB" as 1500; nothing for text that is not a number and a unit.
std::optional<int64_t> DockerBytes(std::string_view text);

}  // namespace quillmere::agents::disk
