#pragma once
// The per-user install and its removal: the program in its folder, its
// icon, the Start-menu shortcut, starting at sign-in, the user's Path and the
// entry in Settings › Apps, all in the user's own folders and registry hive.
// The steps are decided here; the system's calls sit behind Machine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "platform/windows/wininstall/plan.h"
#include "platform/windows/wininstall/release.h"

namespace quillmere::wininstall {

// The user's Path as the registry holds it.
struct PathValue {
  std::string text;
  bool expandable = true;
};

struct ShortcutLink {
  std::string link, target, folder, icon, description;
};

// The system's calls the install makes (Windows; fakes in the tests).
class Machine {
 public:
  virtual ~Machine() = default;
  // Ends the copies of the program running from folder; how many ended.
  virtual int StopRunning(const std::string& folder) = 0;
  virtual base::Status SetStartAtSignIn(const std::string& app, bool on) = 0;
  virtual base::Status Shortcut(const ShortcutLink& link) = 0;
  // HKCU\Environment's "Path"; nothing when there is none.
  virtual base::Result<std::optional<PathValue>> ReadUserPath() = 0;
  virtual base::Status WriteUserPath(const PathValue& value) = 0;
  // Tells running programs that a setting area changed ("Environment").
  virtual void SettingChanged(const std::string& area) = 0;
  virtual base::Status WriteUninstallEntry(const std::vector<Value>& values) = 0;
  // A key that isn't there is no failure.
  virtual base::Status DeleteUninstallEntry() = 0;
  // Starts the hidden removal of a folder this process can't remove while it runs.
  virtual base::Status RemoveAfterExit(const std::string& folder) = 0;
  // The program's icon file.
  virtual std::string_view Icon() = 0;
};

// "amd64" or "arm64" for the system's PROCESSOR_ARCHITECTURE, else empty.
std::string ArchitectureWord(std::string_view processor_architecture);

using Logf = std::function<void(const std::string& line)>;

// The steps in order; the first failure ends it, nothing done is undone.
base::Status Install(Machine& machine, const Programs& programs, const Logf& log, const Plan& plan,
                     std::string_view shortcut_description);
// Every step whatever the others gave; the failures joined one a line.
base::Status Uninstall(Machine& machine, const Plan& plan, const Logf& log);

base::Status SetUserPath(Machine& machine, const std::string& folder, bool add);
// A copy of source beside target (".<name>.new-<random>"), flushed; its path.
base::Result<std::string> CopyBeside(const std::string& source, const std::string& target);
base::Status WriteIcon(const std::string& path, std::string_view icon);
// The folder removed now, or by the hidden script once this process ends.
base::Status RemoveLater(Machine& machine, const std::string& folder);

// The failures an uninstall met, each kept whole.
struct Joined : base::ErrorDetail {
  std::vector<base::Error> errors;
};

// The machine of this process: Windows' calls; on Linux every call fails.
std::unique_ptr<Machine> ThisMachine();

}  // namespace quillmere::wininstall
