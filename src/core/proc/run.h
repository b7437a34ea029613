#pragma once
// Running a program to its end and taking what it wrote: how the host asks a tool (pactl, gsettings, git, tmux,
// wsl.exe) a question. The program is named by its path and given its arguments as they are: no shell reads them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

struct RunLimits {
  // Then the program and everything it started are killed.
  base::Duration time = std::chrono::seconds(10);
  // Output bytes kept; the rest is read and dropped, so the program is never held up by a full pipe.
  size_t most = size_t(1) << 20;
  // Written to its standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  // Its standard error joins the output; otherwise it goes to the null device.
  bool errors = false;
};

// A run that ended by itself.
struct Ran {
  std::string out;
  bool cut = false;  // the output went past RunLimits::most
  int status = 0;    // exit status; -1 when a signal ended it
};

// What a run that was ended by its time limit or its context fails with, wrapped: "<name> took longer than 2s".
const base::Error& ErrTookTooLong();

// Runs the command to its end. The command's own streams are not used: the run makes them. Fails when the program
// cannot be started, or when the time limit passes or ctx is done first.
base::Result<Ran> RunCapture(const base::Context& ctx, Command command, const RunLimits& limits = {});

// The program's file as a PATH value finds it; a name with a folder in it is taken as it is. Empty when no folder
// holds it. Empty folders in the value are passed over rather than read as the working folder.
std::string FindOnPath(const std::string& name, std::string_view path);

// The program's file as this process's PATH finds it, through its absolute folders only: a relative one would let
// the working folder choose the program. Without PATH, the system's usual folders. On Windows a name without an
// extension is taken as an ".exe". A name with a folder in it is taken when it is a program there. Empty when none.
std::string FindProgram(const std::string& name);

}  // namespace quillmere::proc
