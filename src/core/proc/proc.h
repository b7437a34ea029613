#pragma once
// Services on processes that several parts share: whether a process runs as
// this program's user, and starting a program as a group that can be ended
// with everything it started.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quillmere::proc {

// Whether the process runs as the same user as this program. Fails closed:
// a process whose owner cannot be read is taken for another user's (logged
// once), since the callers use it to keep other users of the computer out.
bool SameUser(int pid);
// The same answer, or a failure when either owner can't be read (no such
// process, or one the system tells nothing of), for a caller that asks again
// rather than take a process it can't tell yet for another user's.
base::Result<bool> OwnedByThisUser(int pid);

// A standard stream handed to a started program: a file descriptor on Linux,
// a HANDLE on Windows. kNullDevice connects the stream to the null device.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNullDevice = -1;

// This process's environment as "NAME=value" entries, for a Command whose env adds to it.
std::vector<std::string> Environment();

// The file this process runs, as the system names it (the link's target on
// Linux, the module's path on Windows), for starting a copy of itself.
base::Result<std::filesystem::path> RunningProgram();

// A program to start, prepared by the caller.
struct Command {
  std::string program;            // path of the program
  std::vector<std::string> args;  // args[0] is the name the program sees itself by
  std::string dir;                // working folder; empty: this process's
  // When set, the program's whole environment ("NAME=value" entries);
  // otherwise it inherits this process's.
  std::optional<std::vector<std::string>> env;
  NativeHandle in = kNullDevice;
  NativeHandle out = kNullDevice;
  NativeHandle err = kNullDevice;
};

// One started program and everything it starts. On Linux the program leads a
// session of its own (killed as a process group) and dies with the thread
// that started it; on Windows it runs hidden in a job that is killed when the
// job is closed. Destroying a group that still runs ends it.
class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  int Pid() const;
  // Ends the program and its descendants; reports nothing (it may be gone).
  void Kill();
  // Waits for the started program; its exit status, -1 when a signal ended it.
  base::Result<int> Wait();

  struct State;

 private:
  explicit Group(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend base::Result<Group> StartGroup(const Command& command);
};

// Starts the command hidden and without a console window. Batch files run
// through the command interpreter, and refuse arguments it would misread.
base::Result<Group> StartGroup(const Command& command);

}  // namespace quillmere::proc
