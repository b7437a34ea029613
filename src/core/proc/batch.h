#pragma once
// Running batch files through the Windows command interpreter without letting
// an argument change the command it runs. Portable so it is tested everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmere::proc {

// Whether the program is a ".cmd" or ".bat" file (any letter case).
bool IsBatchFile(std::string_view program);

// One argument quoted by the Windows command-line rules, so that the C
// runtime's parser reads it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
// The arguments quoted and joined by spaces.
std::string WindowsCommandLine(const std::vector<std::string>& args);

struct CmdLine {
  std::string program;       // cmd.exe in the system folder
  std::string command_line;  // what cmd.exe is given
};

// The command line that runs a batch file with args[1:] through cmd.exe of
// system_dir. Fails with "%q can't be passed to a batch file safely" when the
// path or an argument holds a character cmd.exe would interpret.
base::Result<CmdLine> ThroughCmd(std::string_view batch, const std::vector<std::string>& args,
                                 std::string_view system_dir);

}  // namespace quillmere::proc
