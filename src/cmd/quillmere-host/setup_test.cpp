#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/commands.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "host/setuphost/handoff.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

// A host of the test's own that takes the request and records states for its id, one step at each of the
// waiter's pauses: its answers come in the order the waiter looks, whatever the machine's load, and only the
// waits that a case lets run out are waited for.
struct FakeHost {
  fs::path dir;
  bool take;
  std::vector<host::setuphost::SetupStatus> states;
  std::optional<std::string> id;
  size_t recorded = 0;

  void Step() {
    if (!take) return;
    if (!id) {
      if (auto r = host::setuphost::TakeSetupRequest(dir)) id = r->id;
      return;
    }
    if (recorded == states.size()) return;
    host::setuphost::SetupStatus s = states[recorded++];
    s.id = *id;
    (void)host::setuphost::RecordSetupState(dir, s);
  }
};

SetupWaits Short(FakeHost& host) {
  SetupWaits w;
  w.poll = 5ms;
  w.starting = 40ms;
  w.no_host = 150ms;
  w.untaken = 300ms;
  w.unanswered = 300ms;
  w.after_until = 50ms;
  w.after_paired = 100ms;
  w.pause = [&host](base::Duration d) {
    host.Step();
    std::this_thread::sleep_for(d);
  };
  return w;
}

TEST(SetupWait, OutcomesOfTheHandOff) {
  struct Case {
    const char* name;
    bool ready, take;
    std::vector<host::setuphost::SetupStatus> states;
    int status;
    std::string said;  // what standard output ends with
  };
  const Case cases[] = {
      {"no host", false, false, {}, 1,
       "Waiting for Quillmere to start\u2026\nQuillmere isn't running here: start it first (quillmere-host run).\n"},
      {"not taken", true, false, {}, 1, "Quillmere isn't running here: start it first (quillmere-host run).\n"},
      {"taken, never answered", true, true, {}, 1,
       "Quillmere didn't say whether your phone linked.\nRun quillmere-host pair and scan its code with your phone "
       "instead.\n"},
      {"paired, then nothing", true, true, {{.state = "starting"}, {.state = "paired"}}, 0, "Linked to your phone.\n"},
      {"linked", true, true, {{.state = "armed", .until = Now() + 1h}, {.state = "paired"}, {.state = "linked", .phone = "Pixel\x1b[2J"}}, 0,
       "Linked to Pixel[2J.\n"},
      {"gone", true, true, {{.state = "gone", .why = "That code has run out: your phone shows a new one."}}, 1,
       "That code has run out: your phone shows a new one.\nRun quillmere-host pair and scan its code with your "
       "phone instead.\n"},
      {"armed, then its end passes", true, true, {{.state = "armed", .until = Now()}}, 1,
       "Quillmere didn't say whether your phone linked.\nRun quillmere-host pair and scan its code with your phone "
       "instead.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir temp("qm-setup-wait");
    const fs::path dir = temp.path();
    fs::create_directories(dir);
    std::ostringstream out;
    int status = 0;
    if (c.ready) {
      ASSERT_TRUE(host::setuphost::WriteReady(dir));
    }
    FakeHost host{.dir = dir, .take = c.take, .states = c.states, .id = {}};
    status = WaitForSetup(dir, "ABCDEFGHJ6", out, Short(host));
    EXPECT_EQ(status, c.status);
    const std::string said = out.str();
    EXPECT_TRUE(said.size() >= c.said.size() && said.compare(said.size() - c.said.size(), c.said.size(), c.said) == 0)
        << said;
    if (!c.states.empty() && c.states[0].state == "armed") {
      EXPECT_EQ(said.rfind("Waiting for your phone\u2026 (the code ABCDE-FGHJ6 works once, until ", 0), 0u) << said;
    }
    EXPECT_FALSE(fs::exists(dir / "setup-request"));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace quillmere::cmd
