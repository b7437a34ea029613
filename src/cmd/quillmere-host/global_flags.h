#pragma once
// The program's global flags, given before the command.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/flags.h"

namespace quillmere::cmd {

struct GlobalFlags {
  std::filesystem::path dir;
  // Where the data folder is when -dir isn't given: the platform's, or the one the process's role
  // puts itself in (the service's folder for its session host, the user's for the worker).
  std::filesystem::path default_dir;
  std::string name;
  int64_t port = 0;
  std::string size;
  int64_t hz = 0;
  std::string relay;
  bool relay_only = false;
  std::string review_code;
  std::string from;
  int64_t mcp_port = 0;
  bool no_window = false;
  std::string setup;
  std::string updates;
};

// The port AI assistants reach Quillmere on unless -mcp-port says another.
inline constexpr int64_t kDefaultMcpPort = 52710;

// The update server's built-in address.
inline constexpr const char* kDefaultUpdates = "https://updates.quillmere.app/windows";

// Whether the data folder is one of the process's own choosing rather than its default one: a copy run
// on a folder of its own counts no installs and looks for the agents' settings inside that folder.
bool OwnDir(const GlobalFlags& flags);

// Declares every global flag on fs with its default and help text, bound to flags.
void DeclareGlobalFlags(base::FlagSet& fs, GlobalFlags& flags, const std::filesystem::path& default_dir,
                        const std::string& default_name);

}  // namespace quillmere::cmd
