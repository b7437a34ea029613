/*
 * Gathers what the wininstall flows need from the running program and its environment, and hands
 * it over in one run record. InstallerStart goes by the program's file name and gives no status
 * when the start should go on as usual. UninstallCommand reaches its flow on Windows only. Both
 * return the flow's exit status unchanged.
 */
#include "cmd/quillmere-host/installer_command.h"

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/update_command.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "net/update/files.h"
#include "platform/windows/wininstall/flow.h"
#include "platform/windows/wininstall/name.h"
#include "platform/windows/wininstall/winpath.h"
#include "platform/windows/wininstall/world.h"
#include "platform/windows/winwords/words.h"

namespace quillmere::cmd {

std::optional<int> InstallerStart(const GlobalFlags& flags) {
  auto program = update::RunningProgram();
  if (!program) return std::nullopt;
  const std::string path = base::PathText(*program);
  const wininstall::InstallerNameReading name = wininstall::InstallerName(wininstall::winpath::Base(path));
  if (!name.installer) return std::nullopt;
  auto world = wininstall::ThisWorld();
  // Even under an installer's name, a start that gets no world goes on as the program itself.
  if (!world) return std::nullopt;
  wininstall::InstallerRun run;
  run.program = path;
  run.code = name.code;
  run.from = name.from;
  run.env = base::EnvText;
  run.test_place = wininstall::winpath::OnDisk(wininstall::TestPlace(base::EnvText));
  run.words = &winwords::Current();
  run.version = kVersion;
  // Read in base 10; a text that doesn't start with a number gives 0, not an error.
  run.build = std::strtoll(kBuild, nullptr, 10);
  run.default_base = flags.updates;
  run.key = UpdateKey();
  run.starts = update::Starts;
  return wininstall::RunInstaller(*world, run);
}

int UninstallCommand(const Invocation& inv) {
  if (platform::OsName() != "windows") {
    // Nothing here was installed by Quillmere: the program is where its user put it.
    for (const std::string& a : inv.args) {
      if (a != "--quiet" && a != "-quiet") return UsageError(inv, "uninstall", NotItsWord(a));
    }
    return OnlyOnWindows(inv.err, "uninstall");
  }
  // Held here until the call below returns, because run takes only a raw pointer to it.
  const auto machine = wininstall::ThisMachine();
  auto program = update::RunningProgram();
  wininstall::UninstallRun run;
  run.args = inv.args;
  run.env = base::EnvText;
  // An unknown program path goes on as an empty string, where InstallerStart gives up.
  run.program = program ? base::PathText(*program) : std::string();
  run.known_local = wininstall::KnownLocalAppData();
  run.has_console = wininstall::HasConsoleWindow();
  run.words = &winwords::Current();
  run.tell = wininstall::TellBox;
  run.machine = machine.get();
  return wininstall::UninstallCommand(run, inv.out, inv.err);
}

}  // namespace quillmere::cmd
