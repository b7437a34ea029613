#pragma once
// Putting the program on a computer as the Windows service and taking it
// off again: the steps and their sentences, over the machine's parts (the
// control manager, the registry, the firewall tool), which a fake stands in
// for in tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/context.h"
#include "core/base/format.h"

namespace quillmere::winsvc {

inline constexpr std::string_view kServiceName = "Quillmere";
inline constexpr std::string_view kDescription =
    "Lets your paired phone see and control this PC, the lock screen and sign-in screen included. Without it, "
    "Quillmere stops at the lock screen.";
inline constexpr std::string_view kProgramFile = "quillmere-host.exe";
inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kPolicyValue = "SoftwareSASGeneration";
inline constexpr std::string_view kOwnKey = "SOFTWARE\\Quillmere";
inline constexpr std::string_view kSasBefore = "SASBefore";

enum class State { kStopped, kRunning, kOther };

// The service as it is registered.
struct ServiceSpec {
  std::string program;       // the installed program's path
  std::string command_line;  // quoted and joined
  std::string display;
  std::string description;
};

struct ToolRun {
  base::Status status;  // the run's failure, a non-zero exit among them
  std::string output;   // standard output and error together
};

// The machine as the install steps use it.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual bool Elevated() = 0;
  virtual base::Result<std::filesystem::path> ProgramPath() = 0;
  virtual std::filesystem::path ProgramDir() = 0;
  virtual std::filesystem::path DataDir() = 0;
  virtual std::filesystem::path SystemDir() = 0;  // empty when unknown
  virtual uint32_t Pid() = 0;

  // The service control manager and the service "Quillmere".
  virtual base::Status Connect() = 0;
  virtual bool Exists() = 0;
  virtual base::Status Create(const ServiceSpec& spec) = 0;
  // Reads the registered configuration and writes it back with the given program, command line, name and
  // description; the account it runs as stays.
  virtual base::Status Update(const ServiceSpec& spec) = 0;
  // Restart after 2 s, 10 s and 60 s, reset after a day, also on a stop with an error.
  virtual base::Status SetRecovery() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Result<State> Query() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Delete() = 0;

  virtual ToolRun Run(const std::filesystem::path& tool, const std::vector<std::string>& args) = 0;
  // Closes the data folder to every account but the system and the administrators.
  virtual base::Status Protect(const std::filesystem::path& dir) = 0;
  // Deletes a folder with everything in it, never following a link out of it.
  virtual base::Status RemoveTree(const std::filesystem::path& dir) = 0;

  // Values of the machine hive.
  virtual base::Status CreateKey(std::string_view key) = 0;  // opens or creates it
  virtual bool KeyExists(std::string_view key) = 0;
  virtual std::optional<uint32_t> ReadDword(std::string_view key, std::string_view name) = 0;
  virtual std::optional<std::string> ReadString(std::string_view key, std::string_view name) = 0;
  virtual base::Status WriteDword(std::string_view key, std::string_view name, uint32_t value) = 0;
  virtual base::Status WriteString(std::string_view key, std::string_view name, std::string_view value) = 0;
  virtual base::Status DeleteValue(std::string_view key, std::string_view name) = 0;
  virtual base::Status DeleteKey(std::string_view key) = 0;

  virtual base::Clock::time_point Now() = 0;
  virtual void Sleep(base::Duration d) = 0;
};

struct InstallArgs {
  std::vector<std::string> global;  // the global flags, kept in the service's command line
  std::filesystem::path pairings;   // the user's pairing.json to carry over; empty for none
  int64_t port = 52701;
  bool relay_only = false;
  // Turns the setup counts off in the data folder; null leaves them as they are.
  std::function<base::Status(const std::filesystem::path&)> counts_off;
};

struct InstallWaits {
  base::Duration poll = std::chrono::milliseconds(200);
  base::Duration stop = std::chrono::seconds(15);  // for the service to stop
  base::Duration code = std::chrono::seconds(15);  // for its first pairing code
};

base::Status Install(Machine& m, const InstallArgs& args, std::ostream& out, const InstallWaits& waits = {});
base::Status Uninstall(Machine& m, bool purge, std::ostream& out, const InstallWaits& waits = {});
// One sentence on the service's state.
std::string Status(Machine& m);
base::Status ReplaceProgram(Machine& m, const std::filesystem::path& source);
// Whether the service is installed and running program: a new build placed over that file is picked up by the
// service's session host, which ends for the service to start it again.
bool RunsOn(Machine& m, const std::filesystem::path& program);

// Copies one program over another, the old one moved aside to ".old" first
// (a running program can be renamed, not overwritten). A failed copy puts
// the old one back.
base::Status ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target);
// The firewall rule for the link port.
base::Status AllowThroughFirewall(Machine& m, const std::filesystem::path& program, int64_t port);
void RemoveFirewallRule(Machine& m);
// Lets services send Ctrl+Alt+Delete, keeping what the policy said before; and puts it back.
base::Status AllowAttention(Machine& m);
void RestoreAttention(Machine& m);

}  // namespace quillmere::winsvc
