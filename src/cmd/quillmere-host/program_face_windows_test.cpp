// The tray program as a person has it (Quillmere.exe: a window and a tray
// icon, no console, its log in host.log), started again by itself: the
// anywhere switch ends the running copy, and the copy it started comes back
// on the same data folder, holds the one-copy mutex and serves the port.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/batch.h"
#include "core/proc/run.h"
#include "core/proc/start_windows.h"
#include "net/wire/socket.h"
#include "platform/windows/winface/face.h"

// After the headers that bring Asio, whose Winsock headers must come before windows.h.
#include <windows.h>

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

int FreePort() {
  auto l = wire::ListenTcp("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

bool Serves(int port) {
  return bool(wire::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port), seconds(1)));
}

// The main window of the program running as that process, or, with `other`,
// of any process but that one (whose id `owner` then gets).
HWND WindowOf(DWORD pid, bool other = false, DWORD* owner = nullptr) {
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"QuillmereWindow", nullptr)) != nullptr;) {
    DWORD of = 0;
    GetWindowThreadProcessId(w, &of);
    if ((of == pid) != other) {
      if (owner) *owner = of;
      return w;
    }
  }
  return nullptr;
}

bool MutexHeld(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());  // the name is ASCII
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
  if (m == nullptr) return false;
  CloseHandle(m);
  return true;
}

bool Running(HANDLE p) { return WaitForSingleObject(p, 0) == WAIT_TIMEOUT; }

class TrayProgram : public ::testing::Test {
 protected:
  ~TrayProgram() override {
    for (const proc::WindowsProcess& p : started_) {
      TerminateProcess(p.Handle(), 1);
      WaitForSingleObject(p.Handle(), 10000);
    }
  }

  // The windowed program as the sign-in start runs it: no standard streams,
  // on its own data folder and port, away from the relay and the update server.
  HANDLE Start() {
    proc::WindowsStart start;
    start.line = proc::WindowsCommandLine({base::PathText(fs::path(QM_APP)), "-dir",
                                           base::PathText(data_), "-port", std::to_string(port_), "-relay",
                                           "", "-mcp-port", "0", "-name", "tray-test", "-updates",
                                           "https://127.0.0.1:9/windows", "run"});
    start.no_streams = true;
    auto started = proc::StartWindowsProcess(start);
    if (!started) return nullptr;
    started_.push_back(std::move(*started));
    return started_.back().Handle();
  }

  // Keeps the copy that came up in place of an ended one, to end it with the test.
  HANDLE Adopt(DWORD pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p) started_.emplace_back(p, pid);
    return p;
  }

  std::string Log() { return base::ReadFile(data_ / "host.log").value_or(""); }

  base::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  int port_ = FreePort();
  std::vector<proc::WindowsProcess> started_;
};

TEST_F(TrayProgram, TheAnywhereSwitchStartsItAgainAndTheNewCopyRuns) {
  ASSERT_NE(port_, 0);
  fs::create_directories(data_);
  const std::string only_one = winface::OnlyOneName(data_);
  HANDLE first = Start();
  ASSERT_NE(first, nullptr) << GetLastError();
  const DWORD first_pid = GetProcessId(first);
  HWND window = nullptr;
  ASSERT_TRUE(base::Eventually([&] { return Serves(port_) && (window = WindowOf(first_pid)) != nullptr; }, seconds(60)))
      << Log();
  EXPECT_TRUE(MutexHeld(only_one));
  // With no standard streams, the log is the data folder's.
  EXPECT_TRUE(base::Eventually([&] { return Log().find("quillmere-host ") != std::string::npos; })) << Log();

  // A second start on the same folder shows the first copy's window and ends.
  proc::Command again;
  again.program = QM_PROGRAM;
  again.args = {again.program, "-dir", base::PathText(data_), "-port", std::to_string(port_), "run"};
  proc::RunLimits limits;
  limits.time = seconds(60);
  limits.errors = true;  // the log line is on standard error
  auto second = proc::RunCapture(base::Context::Background(), again, limits);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 0);
  EXPECT_NE(second->out.find("Quillmere is already running here: showing its window"), std::string::npos)
      << second->out;
  EXPECT_TRUE(Running(first));

  // The person clears "Anywhere access" in the window.
  HWND anywhere = GetDlgItem(window, 103);
  ASSERT_NE(anywhere, nullptr);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(anywhere, BM_SETCHECK, BST_UNCHECKED, 0, SMTO_ABORTIFHUNG, 5000, &answer);
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_COMMAND, MAKEWPARAM(103, BN_CLICKED), LPARAM(anywhere),
                                  SMTO_ABORTIFHUNG, 5000, &answer));

  // This copy ends; the one it started waits for it, then runs with its window shown.
  ASSERT_EQ(WaitForSingleObject(first, 60000), DWORD(WAIT_OBJECT_0)) << Log();
  DWORD code = 1;
  GetExitCodeProcess(first, &code);
  EXPECT_EQ(code, 0u);
  DWORD next_pid = 0;
  ASSERT_TRUE(base::Eventually([&] { return WindowOf(first_pid, true, &next_pid) != nullptr; }, seconds(60))) << Log();
  HANDLE next = Adopt(next_pid);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(base::Eventually([&] { return Serves(port_); }, seconds(60))) << Log();
  EXPECT_TRUE(base::Eventually([&] { return IsWindowVisible(WindowOf(next_pid)) != FALSE; })) << Log();
  EXPECT_TRUE(MutexHeld(only_one));
  EXPECT_TRUE(Running(next));
  const std::string log = Log();
  EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  EXPECT_NE(base::ReadFile(data_ / "settings.json").value_or("").find("\"anywhere\":false"), std::string::npos);
}

// A per-user install in folders of the test's, taken away by its own program as the uninstall entry runs it: the
// user's data folder goes whole, the log the command itself writes included, and the program's folder with it.
TEST(PerUserUninstall, LeavesNoFolderBehind) {
  const base::TempDir dir;
  const fs::path local = dir.path() / "Local", roaming = dir.path() / "Roaming";
  const fs::path programs = local / "Programs" / "Quillmere", data = local / "Quillmere";
  fs::create_directories(programs);
  fs::create_directories(roaming);
  fs::create_directories(data);
  ASSERT_TRUE(base::WriteFileAtomic(data / "pairing.json", "{}", 0600));
  fs::copy_file(QM_PROGRAM, programs / "quillmere-host.exe");
  // The command takes the user's folders from the environment it inherits.
  struct Folder {
    const wchar_t* name;
    fs::path to;
    std::wstring was;
  } folders[] = {{L"LOCALAPPDATA", local, {}}, {L"APPDATA", roaming, {}}};
  for (Folder& f : folders) {
    wchar_t was[32768];
    const DWORD n = GetEnvironmentVariableW(f.name, was, 32768);
    f.was.assign(was, n);
    SetEnvironmentVariableW(f.name, f.to.wstring().c_str());
  }
  proc::Command uninstall;
  uninstall.program = base::PathText(programs / "quillmere-host.exe");
  uninstall.args = {uninstall.program, "-dir", base::PathText(data), "uninstall", "--quiet"};
  proc::RunLimits limits;
  limits.time = seconds(60);
  limits.errors = true;
  auto ran = proc::RunCapture(base::Context::Background(), uninstall, limits);
  for (const Folder& f : folders) SetEnvironmentVariableW(f.name, f.was.empty() ? nullptr : f.was.c_str());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->status, 0) << ran->out;
  EXPECT_FALSE(fs::exists(data)) << ran->out;
  // The program's folder goes once the program that ran has ended, by a script left to do it: all that may
  // still be there is that program (wine has no PowerShell to run the script).
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(programs, ec)) {
    left.push_back(base::PathText(e.path().filename()));
  }
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"quillmere-host.exe"}) << ran->out;
}

}  // namespace
}  // namespace quillmere::cmd
