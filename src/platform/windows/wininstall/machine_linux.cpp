/*
 * Supplies the Machine for Linux, where the calls that return a status or a result fail with one
 * shared message. Install therefore can't finish with it, and ends at the first machine call that
 * fails.
 */
#include "platform/windows/wininstall/install.h"

namespace quillmere::wininstall {

namespace {

// The per-user install is the Windows program's: here every call says so.
class NoMachine : public Machine {
 public:
  // Zero means nothing was stopped, so the callers log nothing.
  int StopRunning(const std::string&) override { return 0; }
  base::Status SetStartAtSignIn(const std::string&, bool) override { return No(); }
  base::Status Shortcut(const ShortcutLink&) override { return No(); }
  base::Result<std::optional<PathValue>> ReadUserPath() override { return No(); }
  base::Status WriteUserPath(const PathValue&) override { return No(); }
  void SettingChanged(const std::string&) override {}
  base::Status WriteUninstallEntry(const std::vector<Value>&) override { return No(); }
  base::Status DeleteUninstallEntry() override { return No(); }
  base::Status RemoveAfterExit(const std::string&) override { return No(); }
  std::string_view Icon() override { return {}; }

 private:
  // Returned as a bare error so that it converts both to Status and to ReadUserPath's Result.
  static tl::unexpected<base::Error> No() { return base::Fail("the per-user install is for Windows"); }
};

}  // namespace

std::unique_ptr<Machine> ThisMachine() { return std::make_unique<NoMachine>(); }

}  // namespace quillmere::wininstall
