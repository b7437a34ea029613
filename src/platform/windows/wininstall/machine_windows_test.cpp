// The install's Windows calls under the real system (wine in the cross-build):
// the user's registry values and the Start-menu shortcut written and taken
// away, and a running program's file swapped while it runs.

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/files.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/windows_text.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/run.h"
#include "core/proc/start_windows.h"
#include "net/update/files.h"
#include "platform/windows/wininstall/install.h"
#include "platform/windows/wininstall/name.h"
#include "platform/windows/wininstall/winpath.h"
#include "platform/windows/wininstall/world.h"

// After the headers that bring Asio, whose Winsock headers must come before windows.h.
#include <windows.h>

namespace quillmere::wininstall {
namespace {

namespace fs = std::filesystem;

// A value under HKCU, and its type; nothing when it isn't there.
std::optional<std::pair<std::wstring, DWORD>> UserValue(const std::string& key, const std::string& name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, base::Wide(key).c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t data[4096] = {};
  DWORD size = sizeof data - sizeof(wchar_t), type = 0;
  const LONG rc = RegQueryValueExW(h, base::Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  if (type == REG_DWORD) return std::make_pair(std::to_wstring(*reinterpret_cast<DWORD*>(data)), type);
  return std::make_pair(std::wstring(data), type);
}

// The Subsystem field of a program file's PE header (IMAGE_SUBSYSTEM_WINDOWS_GUI for a windowed
// program, IMAGE_SUBSYSTEM_WINDOWS_CUI for a console one); -1 for no program file.
int Subsystem(const fs::path& program) {
  std::string head(4096, '\0');
  std::ifstream in(program, std::ios::binary);
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(head[at])) | uint32_t(uint8_t(head[at + 1])) << 8; };
  if (head.size() < 0x40 || head.compare(0, 2, "MZ") != 0) return -1;
  const size_t pe = u16(0x3c) | size_t(u16(0x3e)) << 16;
  // The signature, the file header (20 bytes), then the optional header with the subsystem at 68.
  if (pe + 4 + 20 + 70 > head.size() || head.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return -1;
  return int(u16(pe + 4 + 20 + 68));
}

TEST(WindowsPrograms, TheAppIsWindowedAndTheCommandLineProgramIsForTheConsole) {
  EXPECT_EQ(Subsystem(QM_APP), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(Subsystem(QM_PROGRAM), IMAGE_SUBSYSTEM_WINDOWS_CUI);
  EXPECT_EQ(fs::path(QM_APP).filename(), "Quillmere.exe");
  EXPECT_EQ(fs::path(QM_PROGRAM).filename(), "quillmere-host.exe");
}

// The user's Path as it was, put back when the test ends.
class KeptPath {
 public:
  KeptPath() : was_(UserValue("Environment", "Path")) {}
  ~KeptPath() {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr)) return;
    if (was_) {
      RegSetValueExW(h, L"Path", 0, was_->second, reinterpret_cast<const BYTE*>(was_->first.c_str()),
                     DWORD((was_->first.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(h, L"Path");
    }
    RegCloseKey(h);
  }

 private:
  std::optional<std::pair<std::wstring, DWORD>> was_;
};

TEST(WindowsInstall, WritesTheUsersValuesAndShortcutAndUninstallTakesThemAway) {
  KeptPath kept;
  base::TempDir dir;
  const Plan plan = NewPlan(base::PathText(dir.path() / "Local"), base::PathText(dir.path() / "Roaming"));
  // The published installer: the windowed program under an installer's name.
  const fs::path app = dir.path() / "quillmere-setup.exe";
  fs::copy_file(QM_APP, app);
  auto machine = ThisMachine();
  std::vector<std::string> log;
  auto s = Install(*machine, {base::PathText(app), true, "1.108.0", {}}, [&](const std::string& l) { log.push_back(l); },
                   plan, "See and control this PC from your phone");
  ASSERT_TRUE(s) << s.error().message();

  const auto entry = [&](const char* name) { return UserValue(std::string(kUninstallKey), name); };
  for (const Value& v : plan.UninstallValues("1.108.0")) {
    const auto got = entry(v.name.c_str());
    ASSERT_TRUE(got) << v.name;
    EXPECT_EQ(got->first, v.is_number ? std::to_wstring(v.number) : base::Wide(v.text)) << v.name;
    EXPECT_EQ(got->second, DWORD(v.is_number ? REG_DWORD : REG_SZ)) << v.name;
  }
  const auto run = UserValue("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Quillmere");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->first, base::Wide("\"" + plan.app + "\""));
  const auto path = UserValue("Environment", "Path");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->first.ends_with(base::Wide(plan.folder))) << base::PathText(fs::path(path->first));
  // A shell link file: its header's size field and the link class.
  const std::string lnk = base::ReadFile(winpath::OnDisk(plan.shortcut)).value_or("");
  ASSERT_GE(lnk.size(), 20u);
  EXPECT_EQ(lnk.substr(0, 4), std::string("\x4c\0\0\0", 4));
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan.icon)).value_or(""), machine->Icon());
  // What the sign-in start and the shortcut run is the windowed program, and it starts.
  EXPECT_EQ(Subsystem(winpath::OnDisk(plan.app)), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  const base::Status starts = update::Starts(winpath::OnDisk(plan.app), QM_BUILD);
  EXPECT_TRUE(starts) << starts.error().message();

  s = Uninstall(*machine, plan, [&](const std::string& l) { log.push_back(l); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(entry("DisplayName"));
  EXPECT_FALSE(UserValue("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Quillmere"));
  const auto after = UserValue("Environment", "Path");
  EXPECT_TRUE(!after || after->first.find(base::Wide(plan.folder)) == std::wstring::npos);
  for (const auto& p : {plan.shortcut, plan.folder}) EXPECT_FALSE(fs::exists(winpath::OnDisk(p))) << p;
  // Already gone: no failure for the entry or the shortcut.
  EXPECT_TRUE(Uninstall(*machine, plan, [](const std::string&) {}));
  EXPECT_TRUE(log.empty()) << log.front();
}

// The running copy the swap test starts: it waits until it is ended.
TEST(RunningCopy, WaitsUntilEnded) {
  if (std::getenv("QM_WININSTALL_RUNNING_COPY") == nullptr) GTEST_SKIP() << "started only by the swap test";
  WaitForSingleObject(GetCurrentProcess(), 120000);
}

TEST(WindowsInstall, RunningProgramIsRenamedNotDeletedAndThenEnded) {
  base::TempDir dir;
  const Plan plan = NewPlan(base::PathText(dir.path() / "Local"), base::PathText(dir.path() / "Roaming"));
  fs::create_directories(winpath::OnDisk(plan.folder));
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  fs::copy_file(self, winpath::OnDisk(plan.app));
  SetEnvironmentVariableW(L"QM_WININSTALL_RUNNING_COPY", L"1");
  proc::WindowsStart start;
  start.line = proc::WindowsCommandLine({plan.app, "--gtest_filter=RunningCopy.WaitsUntilEnded"});
  start.flags = CREATE_NO_WINDOW;
  auto copy = proc::StartWindowsProcess(start);
  SetEnvironmentVariableW(L"QM_WININSTALL_RUNNING_COPY", nullptr);
  ASSERT_TRUE(copy) << copy.error().message();
  HANDLE process = copy->Handle();
  // Until the copy has loaded its file, the file isn't held.
  WaitForInputIdle(process, 5000);
  ASSERT_EQ(WaitForSingleObject(process, 300), DWORD(WAIT_TIMEOUT)) << "the copy ended by itself";

  EXPECT_FALSE(DeleteFileW(winpath::OnDisk(plan.app).c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  const fs::path fresh = winpath::OnDisk(plan.folder) / ".Quillmere.exe.new-1";
  std::ofstream(fresh, std::ios::binary) << "MZ the new build";
  auto undo = update::Swap(fresh, winpath::OnDisk(plan.app));
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan.app)).value_or(""), "MZ the new build");
  EXPECT_TRUE(fs::exists(winpath::OnDisk(plan.app + ".old")));

  auto machine = ThisMachine();
  EXPECT_EQ(machine->StopRunning(plan.folder), 1);
  EXPECT_EQ(WaitForSingleObject(process, 0), DWORD(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  EXPECT_EQ(code, 1u);
  update::CleanUp(winpath::OnDisk(plan.app));
  EXPECT_FALSE(fs::exists(winpath::OnDisk(plan.app + ".old")));
  // Nothing else of that name runs from there now.
  EXPECT_EQ(machine->StopRunning(plan.folder), 0);
}

// The built windowed program under an installer's name, in the test place, as a
// download would be started; a hard link where the file system has them.
class InstallerNamed : public ::testing::Test {
 protected:
  InstallerNamed() {
    place_ = winpath::OnDisk(TestPlace(base::EnvText)) / ("t-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(place_);
    program_ = place_ / "quillmere-setup-ABCDE-FGHJK.exe";
    std::error_code ec;
    fs::create_hard_link(QM_APP, program_, ec);
    if (ec) fs::copy_file(QM_APP, program_);
  }
  ~InstallerNamed() override {
    std::error_code ec;
    fs::remove_all(place_, ec);
  }
  base::Result<proc::Ran> Start(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = base::PathText(program_);
    cmd.args = {cmd.program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    proc::RunLimits limits;
    limits.time = std::chrono::seconds(60);
    return proc::RunCapture(base::Context::Background(), cmd, limits);
  }
  fs::path place_, program_;
};

TEST_F(InstallerNamed, WithAnArgumentItIsTheProgramAndATestNoInstallsNothing) {
  auto version = Start({"version"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->out.starts_with("quillmere-host ")) << version->out;
  auto flag = Start({"-dir", base::PathText(place_ / "data"), "version"});
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_TRUE(flag->out.starts_with("quillmere-host ")) << flag->out;

  const auto [local, roaming] = UserFolders();
  const fs::path folder = winpath::OnDisk(NewPlan(local, roaming).folder);
  const bool was = fs::exists(folder);
  const bool entry_was = UserValue(std::string(kUninstallKey), "DisplayName").has_value();
  SetEnvironmentVariableW(L"QUILLMERE_NO_COUNTS", L"1");
  SetEnvironmentVariableW(L"QUILLMERE_SETUP_ANSWER", L"no");
  auto no = Start({});
  SetEnvironmentVariableW(L"QUILLMERE_SETUP_ANSWER", nullptr);
  SetEnvironmentVariableW(L"QUILLMERE_NO_COUNTS", nullptr);
  ASSERT_TRUE(no) << no.error().message();
  EXPECT_EQ(no->status, 0);
  // Nothing written: no program folder, no uninstall entry that wasn't there before.
  EXPECT_EQ(fs::exists(folder), was);
  EXPECT_EQ(UserValue(std::string(kUninstallKey), "DisplayName").has_value(), entry_was);
}

TEST(WindowsInstall, MachineAndFolders) {
  EXPECT_EQ(Native(), "amd64");
  const auto [local, roaming] = UserFolders();
  EXPECT_TRUE(winpath::IsAbs(local)) << local;
  EXPECT_TRUE(winpath::IsAbs(roaming)) << roaming;
  EXPECT_TRUE(winpath::Same(winpath::Clean(KnownLocalAppData()), winpath::Clean(local)));
}

}  // namespace
}  // namespace quillmere::wininstall
