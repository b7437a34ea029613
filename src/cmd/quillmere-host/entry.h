#pragma once
// The program's entry: global flags, the early exits and the command table.

#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "cmd/quillmere-host/global_flags.h"

namespace quillmere::cmd {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a command is given.
struct Invocation {
  const GlobalFlags& flags;
  std::vector<std::string> args;  // the words after the command
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Command = std::function<int(const Invocation&)>;

// The commands that run without the pairing store, by word.
std::map<std::string, Command>& StorelessCommands();

// What the platform tells the entry.
struct EntryPlatform {
  std::string default_dir;
  std::string host_name;
};
EntryPlatform CurrentPlatform();

// Runs the program on the words after the program's name; the exit status.
int Main(std::span<const std::string> args, const EntryPlatform& platform, std::istream& in, std::ostream& out,
         std::ostream& err);

}  // namespace quillmere::cmd
