#pragma once
// The program's entry: global flags, the early exits and the command table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillmere-host/global_flags.h"

namespace quillmere::store {
class Store;
}

namespace quillmere::cmd {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a command that needs the data folder says when there is none.
inline constexpr const char* kNoDataFolder = "the data folder is unknown (no home folder): give one with -dir";
// The size host.log keeps before it moves aside.
inline constexpr int64_t kHostLogLimit = 4 << 20;

// What a command is given.
struct Invocation {
  const GlobalFlags& flags;
  std::vector<std::string> args;  // the words after the command
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool dir_given = false;  // the data folder was given with -dir
};

// What the entry makes ready before a command runs, each step after the ones before it.
enum class Needs {
  kNothing,     // runs whatever the other flags say (version, licences)
  kFlags,       // the global flags agree with each other
  kDataFolder,  // and the data folder is known
  kStore,       // and the pairing store is open
};

// One command: its word, its part of the usage line, its own usage and what it runs.
struct CommandRow {
  std::string_view name;
  // From the word on, as the usage line shows it; empty for words left out of it (an alias, a helper the program
  // starts itself, a command that line never held).
  std::string_view usage;
  Needs needs = Needs::kFlags;
  // The command's own usage after "usage: quillmere-host ", as its usage errors and its --help show it.
  std::string_view synopsis;
  // One line of what it does, for --help.
  std::string_view about;
  // The command; with Needs::kStore, `with_store` instead. A row with neither is a command still to come: it keeps
  // its place in the usage line, and is answered as an unknown word is (the usage, once the store is open).
  std::function<int(const Invocation&)> run;
  std::function<int(const Invocation&, store::Store&)> with_store;
};

// Every command, in the usage line's order.
const std::vector<CommandRow>& Commands();
// The usage line the table makes, then the flags as the parser lists them.
std::string UsageText(const base::FlagSet& fs);
// "usage: quillmere-host " and the command's own synopsis (a sub-command's, "mcp remote", is its command's), with a
// newline.
std::string CommandUsage(std::string_view command);
// A command's usage error on standard error: the complaint when there is one ("quillmere-host CMD: ..."), then its
// usage; the exit status (2).
int UsageError(const Invocation& inv, std::string_view command, std::string_view complaint = {});
// The complaint about a word the command doesn't take.
std::string NotItsWord(std::string_view word);
// What a command of the Windows program answers on another system: "quillmere-host <command> runs only on
// Windows." on standard error; the exit status (1).
int OnlyOnWindows(std::ostream& err, std::string_view command);

// The data folder, made private as the store makes it when it isn't there yet: a command that writes a setting may
// run before any host did.
base::Status MakeDataFolder(const std::filesystem::path& dir);

// What the platform tells the entry.
struct EntryPlatform {
  std::filesystem::path default_dir;
  std::string host_name;
};
EntryPlatform CurrentPlatform();

// Runs the program on the words after the program's name; the exit status.
int Main(std::span<const std::string> args, const EntryPlatform& platform, std::istream& in, std::ostream& out,
         std::ostream& err);

}  // namespace quillmere::cmd
