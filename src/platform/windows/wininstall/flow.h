#pragma once
// The program file as its own installer, and the `uninstall` command: the
// order of the checks, the question, the download, the install and the
// start of the installed program, over the world they act on (Windows; a
// fake in the tests).

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "net/setupcounts/counts.h"
#include "net/update/client.h"
#include "platform/windows/wininstall/install.h"
#include "platform/windows/wininstall/release.h"
#include "platform/windows/winwords/words.h"

namespace quillmere::wininstall {

inline constexpr const char* kProduct = "Quillmere for Windows";
inline constexpr int64_t kLeastSystemBuild = 17763;
// The processor this program was built for, as the release names its files.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuiltFor = "arm64";
#else
inline constexpr const char* kBuiltFor = "amd64";
#endif

// What the installer flow asks of the system.
class World {
 public:
  virtual ~World() = default;
  virtual bool ServiceInstalled() = 0;
  // The system's build number as its own version call reports it.
  virtual uint32_t SystemBuild() = 0;
  // "amd64", "arm64" or empty.
  virtual std::string Native() = 0;
  // Local and Roaming AppData, each empty when unknown.
  virtual std::pair<std::string, std::string> UserFolders() = 0;
  virtual bool Ask(const std::string& text, bool no_by_default) = 0;
  virtual void Tell(const std::string& text, bool warning) = 0;
  // Shows the progress window; the function closes it.
  virtual std::function<void()> Progress(const std::string& text) = 0;
  // Waits for another installer of this user; the release and whether it had to wait.
  virtual std::pair<std::function<void()>, bool> OneInstaller() = 0;
  virtual base::Status MakePrivate(const std::string& folder) = 0;
  // The process log in path from now on; the function closes it.
  virtual base::Result<std::function<void()>> UseLog(const std::string& path) = 0;
  // Starts app in folder without waiting; its process id.
  virtual base::Result<int> Start(const std::string& app, const std::vector<std::string>& args,
                                  const std::string& folder) = 0;
  virtual Machine& machine() = 0;
};

struct InstallerRun {
  std::string program;  // the running file, links resolved
  std::string code;     // from the file's name
  setupcounts::From from;
  setupcounts::Lookup env;
  std::filesystem::path test_place;
  const winwords::Words* words = nullptr;
  std::string version;
  int64_t build = 0;
  std::string built_for = kBuiltFor;
  std::string default_base;
  update::Key key{};
  StartCheck starts;
  web::Options options;  // the release client's (tests: their own authority)
  base::Duration get_within = std::chrono::minutes(10);
};

// The whole installer run; the process's exit status.
int RunInstaller(World& world, const InstallerRun& run);

struct UninstallRun {
  std::vector<std::string> args;
  setupcounts::Lookup env;
  std::string program;
  std::string known_local;  // the system's known Local AppData, empty when it gave none
  bool has_console = false;
  const winwords::Words* words = nullptr;
  std::function<void(const std::string& text, bool warning)> tell;
  Machine* machine = nullptr;
};
// `uninstall [--quiet]`: the exit status.
int UninstallCommand(const UninstallRun& run, std::ostream& out, std::ostream& err);

// After an install: the command-line program beside the installed app,
// from the release of the app's own build, when it is missing or doesn't start.
base::Status CompleteInstall(const update::Client& client, const update::Manifest& manifest,
                             const std::string& program, int64_t build, const std::string& built_for,
                             const StartCheck& starts);

}  // namespace quillmere::wininstall
