// An update of a running program from a signed local release, under wine or
// Windows: the running file can't be deleted, but it can be renamed, so the
// new build takes its place while it runs.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "core/proc/batch.h"
#include "core/proc/start_windows.h"
#include "net/update/place.h"
#include "net/update/signer_testing.h"

namespace quillmere::update {
namespace {

// The running program of the test below: a copy of this binary that lives until its input ends.
TEST(Hold, UntilInputEnds) {
  if (std::getenv("QM_UPDATE_HOLD") == nullptr) GTEST_SKIP() << "only as the running program of SwapRunning";
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

TEST(SwapRunning, ANewBuildTakesThePlaceOfTheRunningProgram) {
  base::TempDir dir, release;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const fs::path program = dir.path() / "Quillmere.exe";
  fs::copy_file(self, program);

  // The running copy, held by a pipe on its input.
  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  SetEnvironmentVariableW(L"QM_UPDATE_HOLD", L"1");
  proc::WindowsStart start;
  start.program = base::PathText(program);
  start.line = proc::WindowsCommandLine({base::PathText(program), "--gtest_filter=Hold.UntilInputEnds"});
  start.in = read_end;
  start.out = GetStdHandle(STD_OUTPUT_HANDLE);
  start.err = GetStdHandle(STD_ERROR_HANDLE);
  auto started = proc::StartWindowsProcess(start);
  SetEnvironmentVariableW(L"QM_UPDATE_HOLD", nullptr);
  CloseHandle(read_end);
  ASSERT_TRUE(started) << started.error().message();
  const Identity running = *IdentityOf(program);

  EXPECT_FALSE(DeleteFileW(program.wstring().c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  // The release: this build's program, which answers "version" with its build.
  const std::string build = base::ReadFile(QM_PROGRAM).value();
  const File f{base::HexEncode(crypto::Sha256({base::AsBytes(build)})), int64_t(build.size()), "quillmere-host.exe"};
  testing::Signer signer;
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "quillmere-host.exe", build, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "latest.json",
                                    signer.Latest(QM_BUILD, {{"amd64", f}, {"amd64-cli", f}}, "1.108.0"), 0644));
  const Client client{FileUrl(release.path()), "quillmere-host/test", nullptr};
  auto manifest = client.Latest(base::Context::Background(), signer.Public());
  ASSERT_TRUE(manifest) << manifest.error().message();
  const base::Status placed = PlaceUpdate(client, *manifest, program);
  ASSERT_TRUE(placed) << placed.error().message();

  EXPECT_EQ(base::ReadFile(program).value_or(""), build);
  EXPECT_EQ(base::ReadFile(dir.path() / "quillmere-host.exe").value_or(""), build);  // gained beside it
  EXPECT_EQ(IdentityOf(base::PathPlus(program, ".old")), running);
  const base::Status starts = Starts(program, QM_BUILD);
  EXPECT_TRUE(starts) << starts.error().message();

  // The old build stays while it runs, and goes at the next clean-up once it ended.
  CleanUp(program);
  EXPECT_TRUE(fs::exists(base::PathPlus(program, ".old")));
  CloseHandle(write_end);
  EXPECT_EQ(WaitForSingleObject(started->Handle(), 30000), WAIT_OBJECT_0);
  CleanUp(program);
  EXPECT_FALSE(fs::exists(base::PathPlus(program, ".old")));
}

}  // namespace
}  // namespace quillmere::update
