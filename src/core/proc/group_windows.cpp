#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/windows_error.h"
#include "core/base/windows_text.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/start_windows.h"

namespace quillmere::proc {

namespace {

using base::Wide;
using base::Narrow;

constexpr DWORD kHiddenGroup = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;  // 0x08000200

// Starts a program hidden with only the given handles inherited.
BOOL Create(const std::wstring& program, std::wstring line, const std::wstring& dir, HANDLE std_handles[3],
            PROCESS_INFORMATION* pi, std::wstring* env) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];

  // The same handle may serve two streams; the list must name it once.
  std::vector<HANDLE> inherit;
  for (int i = 0; i < 3; i++) {
    if (std::find(inherit.begin(), inherit.end(), std_handles[i]) == inherit.end()) inherit.push_back(std_handles[i]);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<BYTE> attrs(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return FALSE;
  BOOL ok = UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                      inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  if (ok) {
    ok = CreateProcessTried([&] {
      return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            kHiddenGroup | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                            env != nullptr ? env->data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                            &si.StartupInfo, pi) != FALSE;
    });
  }
  const DWORD saved = GetLastError();
  DeleteProcThreadAttributeList(si.lpAttributeList);
  SetLastError(saved);
  return ok;
}

// An inheritable copy of a caller's handle, or of the null device.
HANDLE Inheritable(NativeHandle h) {
  if (h == kNullDevice) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(h), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

void TreeKill(DWORD pid) {
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  WindowsStart start;
  start.program = Narrow(std::wstring_view(sys, n)) + "\\taskkill.exe";
  start.line = "taskkill /T /F /PID " + std::to_string(pid);
  start.flags = CREATE_NO_WINDOW;
  start.hidden = true;
  if (auto killer = StartWindowsProcess(start)) WaitForSingleObject(killer->Handle(), INFINITE);
}

}  // namespace

struct Group::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::mutex mu;
  HANDLE job = nullptr;  // under mu
};

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&& other) noexcept {
  if (this != &other) {
    Group old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Group::~Group() {
  if (!state_) return;
  if (WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT) Kill();
  std::lock_guard lock(state_->mu);
  // Closing the job ends whatever is left in it.
  if (state_->job != nullptr) CloseHandle(state_->job);
  CloseHandle(state_->process);
}

int Group::Pid() const { return state_ ? int(state_->pid) : 0; }

void Group::Kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->job != nullptr) {
    TerminateJobObject(state_->job, 1);
    CloseHandle(state_->job);
    state_->job = nullptr;
  } else {
    TreeKill(state_->pid);
  }
  TerminateProcess(state_->process, 1);  // may be gone already
}

base::Result<int> Group::Wait() {
  if (!state_) return base::Fail("the program was never started");
  if (WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0) {
    return base::Fail(base::WindowsError(GetLastError(), "wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process, &code)) return base::Fail(base::WindowsError(GetLastError(), "wait"));
  return int(code);
}

base::Result<Group> StartGroup(const Command& command) {
  if (command.program.empty()) return base::Fail("no program to start");
  std::string program = command.program;
  std::vector<std::string> args = command.args;
  if (args.empty()) args.push_back(program);
  std::string line;
  if (IsBatchFile(program)) {
    wchar_t sys[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return base::Fail(base::WindowsError(GetLastError(), "GetSystemDirectory"));
    auto cmd = ThroughCmd(program, args, Narrow(std::wstring_view(sys, n)));
    if (!cmd) return base::Fail(cmd.error());
    program = cmd->program;
    line = cmd->command_line;
  } else {
    line = WindowsCommandLine(args);
  }

  HANDLE std_handles[3] = {Inheritable(command.in), Inheritable(command.out), Inheritable(command.err)};
  const auto close_std = [&] {
    for (HANDLE h : std_handles) {
      if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
  };
  for (HANDLE h : std_handles) {
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      close_std();
      return base::Fail(base::WindowsError(e, "fork/exec", command.program));
    }
  }
  PROCESS_INFORMATION pi{};
  // An environment block: "NAME=value" entries, each ended by a NUL, then one more.
  std::wstring env;
  if (command.env) {
    for (const std::string& e : *command.env) {
      env += Wide(e);
      env.push_back(L'\0');
    }
    if (command.env->empty()) env.push_back(L'\0');
    env.push_back(L'\0');
  }
  const BOOL started =
      Create(Wide(program), Wide(line), Wide(command.dir), std_handles, &pi, command.env ? &env : nullptr);
  const DWORD start_error = GetLastError();
  close_std();
  if (!started) return base::Fail(base::WindowsError(start_error, "fork/exec", command.program));
  CloseHandle(pi.hThread);

  auto state = std::make_unique<Group::State>();
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;

  // A job that kills what it holds when closed; without one the group is
  // ended by a tree kill instead.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;  // 0x2000
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  if (job != nullptr) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pi.dwProcessId);  // 0x101
    const bool assigned = process != nullptr && AssignProcessToJobObject(job, process);
    if (process != nullptr) CloseHandle(process);
    if (assigned) {
      state->job = job;
    } else {
      CloseHandle(job);
    }
  }
  return Group(std::move(state));
}

}  // namespace quillmere::proc
