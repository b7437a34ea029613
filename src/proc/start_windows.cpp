#include "proc/start_windows.h"

#include <windows.h>

#include "base/windows_error.h"
#include "base/windows_text.h"

namespace quillmere::proc {

WindowsProcess::WindowsProcess(void* process, unsigned long pid) : process_(process), pid_(pid) {}

void WindowsProcess::Closer::operator()(void* h) const { CloseHandle(h); }

base::Result<WindowsProcess> StartWindowsProcess(const WindowsStart& start) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (start.hidden) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  const bool streams = start.in != nullptr || start.out != nullptr || start.err != nullptr;
  if (streams) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = start.in;
    si.hStdOutput = start.out;
    si.hStdError = start.err;
  }
  const std::wstring program = base::Wide(start.program);
  std::wstring line = base::Wide(start.line);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, streams ? TRUE : FALSE, start.flags, nullptr,
                      nullptr, &si, &pi)) {
    return base::Fail(base::WindowsError(GetLastError(), start.op));
  }
  CloseHandle(pi.hThread);
  return WindowsProcess(pi.hProcess, pi.dwProcessId);
}

}  // namespace quillmere::proc
