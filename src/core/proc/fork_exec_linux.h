#pragma once
// Starting a program in a session of its own that dies with this process,
// with exec's failure reported back through a pipe rather than guessed from
// an exit status.

#include <sys/types.h>

#include <tl/expected.hpp>

namespace quillmere::proc {

// What the child is started with. Everything is made by the caller before
// fork: a forked child of a threaded process may not allocate.
struct ForkExecPlan {
  const char* path = nullptr;     // the program's file
  char* const* argv = nullptr;    // null-terminated
  char* const* envp = nullptr;    // null-terminated; null: this process's environment
  int streams[3] = {-1, -1, -1};  // standard input, output and error; -1: the null device
  const char* dir = nullptr;      // the working folder; null: this process's
};

// The step that failed and its errno.
struct ForkExecFailure {
  enum Step { kPipe, kFork, kExec } step;
  int error;
};

// Forks and starts the program; the child's pid. A failure to start it (the
// null device, a stream, the folder or exec) is kExec, after the child was
// waited for.
tl::expected<pid_t, ForkExecFailure> ForkExec(const ForkExecPlan& plan);

}  // namespace quillmere::proc
