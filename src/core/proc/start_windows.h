#pragma once
// Starting a Windows program by a command line as it stands (Windows builds only), for what StartGroup does not
// serve: a program the user sees and keeps (a browser, Explorer), one that must have no console at all, or a tool
// whose output the caller reads itself. The caller closes nothing but what it gets back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quillmere::proc {

struct WindowsStart {
  std::string program;      // full path of the program; empty: the line's first word, searched for as Windows does
  std::string line;         // the whole command line, as the program reads it (see WindowsCommandLine)
  unsigned long flags = 0;  // creation flags
  bool hidden = false;      // its first window hidden
  std::string folder;       // its working folder; empty: this process's
  // Its whole environment, "NAME=value" each; none: this process's.
  std::optional<std::vector<std::string>> env;
  // Its standard streams. When one is set all three are handed over (null: none) and the program inherits this
  // process's inheritable handles; otherwise it inherits none.
  void* in = nullptr;
  void* out = nullptr;
  void* err = nullptr;
  bool no_streams = false;  // none of the three at all, as Explorer starts a windowed program
  // What a failure to start says first: "<op>: <the system's text>".
  std::string op = "CreateProcess";
};

// A started program: its process handle, closed when this goes.
class WindowsProcess {
 public:
  WindowsProcess(void* process, unsigned long pid);
  WindowsProcess(WindowsProcess&&) noexcept = default;
  WindowsProcess& operator=(WindowsProcess&&) noexcept = default;

  void* Handle() const { return process_.get(); }
  unsigned long Pid() const { return pid_; }

 private:
  struct Closer {
    void operator()(void* h) const;
  };
  std::unique_ptr<void, Closer> process_;
  unsigned long pid_ = 0;
};

base::Result<WindowsProcess> StartWindowsProcess(const WindowsStart& start);

// Calls create (one CreateProcess* call, true when it started) again when it
// fails with ERROR_INTERNAL_ERROR, twice at most: wine on a busy machine now
// and then loses a new process in its loader, before the process has run
// anything, and tells no more than that. The last error is create's.
bool CreateProcessTried(const std::function<bool()>& create);

}  // namespace quillmere::proc
