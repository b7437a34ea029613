#include "platform/windows/winsvc/win.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/proc/batch.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service manager starts and stops services on its own time.
bool Eventually(const std::function<bool()>& done, base::Duration within = 20s) {
  return base::Eventually(done, within);
}

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// A real service of the control manager: registered, started, supervising
// its per-session host, stopped and removed again.
TEST(ScmTest, TheServiceStartsItsHostAndStopsItWithTheService) {
  auto self = ThisProgram();
  ASSERT_TRUE(self);
  const std::wstring child = self->substr(0, self->find_last_of(L"\\/") + 1) + L"qm_winsvc_child.exe";
  auto m = ThisMachine();
  if (!m->Elevated()) GTEST_SKIP() << "registering a service needs an administrator";
  ASSERT_TRUE(m->Connect());
  if (m->Exists()) {
    (void)m->Stop();
    (void)Eventually([&] { return m->Query().value_or(State::kOther) == State::kStopped; });
    ASSERT_TRUE(m->Delete());
  }
  (void)RemoveTree(DataDir());
  const std::vector<std::string> words = {Narrow(child), "service", "run"};
  ASSERT_TRUE(m->Create({Narrow(child), proc::WindowsCommandLine(words), "Quillmere", std::string(kDescription)}));
  struct Removed {
    Machine& m;
    ~Removed() {
      (void)m.Stop();
      (void)Eventually([&] { return m.Query().value_or(State::kOther) == State::kStopped; }, 10s);
      (void)m.Delete();
    }
  } removed{*m};
  (void)m->SetRecovery();  // wine keeps no failure actions; the install ignores this step's result too
  EXPECT_TRUE(Installed());
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(Eventually([&] { return m->Query().value_or(State::kOther) == State::kRunning; }));
  const fs::path log = DataDir() / "service.log";
  ASSERT_TRUE(Eventually([&] { return Read(log).find("service: the host runs in session ") != std::string::npos; }))
      << Read(log);
  EXPECT_NE(Read(log).find("service: started ("), std::string::npos);

  ASSERT_TRUE(m->Stop());
  ASSERT_TRUE(Eventually([&] { return m->Query().value_or(State::kOther) == State::kStopped; }));
  EXPECT_NE(Read(log).find("service: stopped"), std::string::npos) << Read(log);
  // The host heard its stop request rather than being terminated.
  EXPECT_EQ(Read(DataDir() / "host-stopped"), "stopped\n");
}

TEST(ScmTest, TheServiceEntryTypedAtAPromptIsRefused) {
  auto run = winsvc::Run({});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "this is the Quillmere service's own entry: Windows starts it (sc start Quillmere)");
}

}  // namespace
}  // namespace quillmere::winsvc
