/*
 * Reads another process's console by running this program a second time. ConsoleHelper builds the
 * command, and RunConsoleHelper starts it with a pipe for its output and a time limit. In that
 * second process ConsoleScreen attaches to the agent's console, reads the rows, detaches and
 * writes them to the pipe. The attaching happens there because a process can have only one console
 * at a time, so the caller keeps its own.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "agents/sessions/console.h"
#include "core/base/path_text.h"
#include "core/base/windows_text.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/start_windows.h"

namespace quillmere::agents::sessions {

namespace {

base::Error LastError() { return base::Error::FromSystem(std::error_code(static_cast<int>(GetLastError()), std::system_category())); }

using base::Wide;

// Owns one handle. Both empty values are checked because CreateFileW reports failure as
// INVALID_HANDLE_VALUE, while an unset handle is null.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

namespace {

// The rows of the window, read while attached to that console.
base::Result<std::vector<std::string>> ReadRows(int64_t pid) {
  // AttachConsole fails while the process still has a console, so any present one is let go first.
  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(pid))) return base::Wrap(base::Sprintf("attaching to the console of %d", pid), LastError());
  // Detaches on every return below. Being declared before screen, it is destroyed after it, so the
  // screen handle closes while still attached.
  struct Detach {
    ~Detach() { FreeConsole(); }
  } detach;
  // CONOUT$ is the attached console's screen buffer even though standard output is a pipe here.
  Handle screen{CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr)};
  if (screen.h == INVALID_HANDLE_VALUE) return base::Wrap("its screen", LastError());
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen.h, &info)) return base::Wrap("its screen's size", LastError());
  const SMALL_RECT win = info.srWindow;
  if (win.Right < win.Left || win.Bottom < win.Top) return base::Fail("its window is empty");
  const auto [first, last] = ConsoleRows(win.Top, win.Bottom);
  // Both edges are inclusive: columns 0 to 79 make a width of 80.
  const DWORD width = static_cast<DWORD>(win.Right - win.Left + 1);
  std::u16string buf(width, u'\0');
  std::vector<std::string> rows;
  for (int row = first; row <= last; ++row) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen.h, reinterpret_cast<wchar_t*>(buf.data()), width,
                                     COORD{win.Left, static_cast<SHORT>(row)}, &read)) {
      return base::Wrap(base::Sprintf("its row %d", row), LastError());
    }
    // The buffer is reused for each row; passing read keeps a short read from showing the previous
    // row's characters.
    rows.push_back(ConsoleRow(buf, read));
  }
  return rows;
}

}  // namespace

base::Status ConsoleScreen(int64_t pid, std::ostream& out) {
  auto rows = ReadRows(pid);
  if (!rows) return base::Fail(rows.error());
  // Written once the console is let go, to the output this process was given.
  out << ConsoleText(*rows);
  out.flush();
  if (!out) return base::Fail("writing the rows failed");
  return {};
}

base::Result<std::string> RunConsoleHelper(const std::vector<std::string>& argv, base::Duration limit) {
  if (argv.empty()) return base::Fail("no console helper here");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return base::Fail(LastError());
  // The pipe was created inheritable for the helper's sake, but only the write end should reach
  // it.
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_in{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr)};
  proc::WindowsStart start;
  start.program = argv[0];
  start.line = proc::WindowsCommandLine(argv);
  start.flags = DETACHED_PROCESS;  // no console of its own, so it can attach to the agent's
  start.hidden = true;
  start.in = start.err = null_in.h;  // standard error is discarded
  start.out = write_end.h;
  start.op = "";
  auto started = proc::StartWindowsProcess(start);
  if (!started) return base::Fail(started.error());
  HANDLE process = started->Handle();
  // The helper now has its own copy. While this one stays open the pipe never reports its end, and
  // the reader would wait forever.
  CloseHandle(write_end.h);
  write_end.h = nullptr;
  // The output is drained on a task of its own so a full pipe never stalls the helper.
  Capped out(kConsoleOutput);
  // Reads on even after Capped is full, since stopping at the limit would leave the helper blocked
  // on its next write.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end.h, buf, sizeof buf, &n, nullptr) && n > 0) out.Write(std::string_view(buf, n));
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A negative limit counts as 0, as a cast to DWORD would turn it into a very long wait.
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(std::max<int64_t>(ms, 0))) == WAIT_OBJECT_0;
  if (!ended) {
    // Ending the helper closes its end of the pipe, which lets the reader finish and the join
    // below return.
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  // Comes before every return from here on, because destroying a running thread ends the program;
  // after it, out can be read without a lock.
  reader.join();
  if (!ended) return base::Fail("the console helper took too long");
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (code != 0) return base::Fail(base::Sprintf("the console helper failed (exit status %d)", static_cast<int>(code)));
  return out.Text();
}

// The program's path is looked up at each read, and each read gets two seconds.
ConsoleReader ConsoleHelper() {
  return [](int64_t pid) -> base::Result<std::string> {
    auto self = proc::RunningProgram();
    if (!self) return base::Fail("no console helper here");
    return RunConsoleHelper({base::PathText(*self), "console-screen", std::to_string(pid)}, std::chrono::seconds(2));
  };
}

}  // namespace quillmere::agents::sessions
