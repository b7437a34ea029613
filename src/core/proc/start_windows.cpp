#include "core/proc/start_windows.h"

#include <windows.h>

#include "core/base/windows_error.h"
#include "core/base/windows_text.h"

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
  if (streams || start.no_streams) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = start.in;
    si.hStdOutput = start.out;
    si.hStdError = start.err;
  }
  const std::wstring program = base::Wide(start.program), folder = base::Wide(start.folder);
  std::wstring line = base::Wide(start.line);
  std::wstring env;
  if (start.env) {
    for (const std::string& e : *start.env) {
      env += base::Wide(e);
      env += L'\0';
    }
    if (start.env->empty()) env += L'\0';
    env += L'\0';
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessTried([&] {
        return CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                              streams ? TRUE : FALSE, start.flags | (start.env ? CREATE_UNICODE_ENVIRONMENT : 0),
                              start.env ? env.data() : nullptr, folder.empty() ? nullptr : folder.c_str(), &si,
                              &pi) != FALSE;
      })) {
    return base::Fail(base::WindowsError(GetLastError(), start.op));
  }
  CloseHandle(pi.hThread);
  return WindowsProcess(pi.hProcess, pi.dwProcessId);
}

bool CreateProcessTried(const std::function<bool()>& create) {
  for (int tries = 1;; tries++) {
    if (create()) return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || tries == 3) return false;
  }
}

}  // namespace quillmere::proc
