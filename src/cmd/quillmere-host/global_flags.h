#pragma once
// The program's global flags, given before the command.

#include <cstdint>
#include <string>

#include "base/flags.h"

namespace quillmere::cmd {

struct GlobalFlags {
  std::string dir;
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

// The update server's built-in address.
inline constexpr const char* kDefaultUpdates = "https://updates.quillmere.app/windows";

// Declares every global flag on fs with its default and help text, bound to flags.
void DeclareGlobalFlags(base::FlagSet& fs, GlobalFlags& flags, const std::string& default_dir,
                        const std::string& default_name);

}  // namespace quillmere::cmd
