/*
 * These tests run the program's main with a temporary data folder and compare its exit status and
 * both outputs. Where a command needs earlier state, the test prepares it in the folder itself: a
 * book of continues, a running.json, an open store or a listening socket. The commands then find
 * that state as they would in real use. No full host is started; the cancel test only imitates the
 * parts by which one is recognised.
 */
#include "cmd/quillmere-host/follow_up_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/awake/keeper.h"
#include "agents/resume/book.h"
#include "agents/resume/local.h"
#include "cmd/quillmere-host/command_testing.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;

// Puts -dir in front, because global flags come before the command, so the run stays inside the
// test's folder.
Outcome Command(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-dir", base::PathText(dir)};
  all.insert(all.end(), args.begin(), args.end());
  return testing::RunMain(all);
}

// Covers a known word with its value missing or wrong, and words that don't belong to the command
// at all. Only the end of the error output is compared, since a reason may stand before the usage
// line.
TEST(FollowUpCommands, UsageErrors) {
  base::TempDir dir("qm-follow-ups");
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"awake", "battery"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"awake", "battery", "yes"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"awake", "on"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"continues", "cancel"}, "usage: quillmere-host continues [cancel <id|all>]\n"},
      {{"continues", "drop", "all"}, "usage: quillmere-host continues [cancel <id|all>]\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = Command(dir.path(), c.args);
    EXPECT_EQ(o.status, kExitUsage) << c.args.back();
    EXPECT_TRUE(o.err.ends_with(c.usage)) << o.err;
  }
}

// Starts from a folder whose parent doesn't exist either, so the first save has to create both
// levels. It saves off before on, so the second run has to replace a stored value.
TEST(FollowUpCommands, AwakeSavesAndShowsTheBatterySetting) {
  base::TempDir dir("qm-follow-ups");
  const fs::path data = dir.path() / "new" / "Quillmere";
  Outcome o = Command(data, {"awake", "battery", "off"});
  EXPECT_EQ(o.status, kExitOk);
  EXPECT_TRUE(o.out.starts_with("While your AI works or waits for you, this computer stays awake when it's plugged in."));
  EXPECT_TRUE(fs::exists(data / agents::awake::kFile));
  o = Command(data, {"awake", "battery", "on"});
  EXPECT_EQ(o.out, "While your AI works or waits for you, this computer stays awake, plugged in or on battery.\n");
  EXPECT_TRUE(agents::awake::Load(data));
  // Showing the setting without changing it must give the same text as the change did, which
  // proves that the answer comes from the saved file.
  EXPECT_EQ(Command(data, {"awake"}).out, o.out);
}

// Writes the book file directly rather than through a running service, so the listing is tested on
// its own.
TEST(FollowUpCommands, ContinuesListsAndAsksToCancel) {
  base::TempDir dir("qm-follow-ups");
  EXPECT_EQ(Command(dir.path(), {"continues"}).out, "No continue is scheduled.\n");
  agents::resume::Book book;
  agents::resume::Entry e;
  e.id = "c0123456789abcdef";
  e.edit = "e1";
  e.account = "claude-code:x";
  e.tool_name = "Claude Code";
  e.session = "4242-1749538680";
  e.text = "say \"go\"";
  e.state = "scheduled";
  // In milliseconds: this is 08:00 UTC, but the listing prints local time. The check below
  // therefore stops at " at " and holds in any time zone.
  e.due = 1749542400000;
  book.Add(e);
  // Reuses the entry with another id, session and state. The state "typed" has to keep it out of
  // the listing.
  e.id = "c1111111111111111";
  e.session = "77-1749538680";
  e.state = "typed";
  book.Add(e);
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / agents::resume::kBookFile, book.Encode()));
  Outcome o = Command(dir.path(), {"continues"});
  EXPECT_EQ(o.status, kExitOk);
  EXPECT_TRUE(o.out.starts_with("c0123456789abcdef  Claude Code · 4242-1749538680: types \"say \\\"go\\\"\" at "))
      << o.out;
  EXPECT_EQ(o.out.find("c1111111111111111"), std::string::npos);
  EXPECT_NE(o.out.find("\nWhile one waits, this computer stays awake"), std::string::npos);
}

// A cancel is asked only of a host that runs: one that holds the folder's
// running lock, or a service's worker, which answers on the call socket.
TEST(FollowUpCommands, ContinuesCancelAsksOnlyARunningHost) {
  // kStaleFile has the record without a host, and kRecordGone a host without the record. Together
  // they show that running.json alone doesn't decide whether a host runs.
  enum class Host { kNone, kStaleFile, kAnnounced, kRecordGone, kWorker };
  const struct {
    const char* name;
    Host host;
    bool asked;
  } cases[] = {
      {"no host", Host::kNone, false},
      {"running.json left by a host gone", Host::kStaleFile, false},
      {"a host that announced itself", Host::kAnnounced, true},
      {"a host whose running.json is gone", Host::kRecordGone, true},
      {"a worker on the folder", Host::kWorker, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("qm-follow-ups");
    fs::create_directories(dir.path());
    // Both live until the end of the round, so the host still appears to run while the command
    // asks. Declared after dir, they are also destroyed before it.
    std::unique_ptr<store::Store> st;
    std::unique_ptr<proc::local::Server> calls;
    if (c.host == Host::kStaleFile) {
      ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "running.json", R"({"port":1})"));
    }
    if (c.host == Host::kAnnounced || c.host == Host::kRecordGone) {
      auto opened = store::Store::Open(dir.path());
      ASSERT_TRUE(opened);
      st = std::move(*opened);
      ASSERT_TRUE(st->SetRunning({}));
      // Removed while the store is still open, so only the record disappears and the lock stays
      // held.
      if (c.host == Host::kRecordGone) fs::remove(dir.path() / "running.json");
    }
    if (c.host == Host::kWorker) {
      // Only wine lacks the worker's socket; the other cases still run there.
      if (const std::string lacking = proc::local::Lacking(dir.path()); !lacking.empty()) continue;
      // It answers whatever it is asked.
      auto listening = proc::local::Server::Listen(
          base::Loop::Shared(), base::PathText(dir.path() / "mcp.sock"), [](std::shared_ptr<proc::local::Stream> s) {
            // Takes one line of at most 1024 bytes, ignores it and replies with an empty object.
            // The callbacks capture s so the stream lives until the reply is written, and only
            // then is it closed.
            s->ReadLine(1024, std::chrono::seconds(5), [s](std::string, base::Status) {
              s->Write("{}\n", std::chrono::seconds(5), [s](base::Status) { s->Close(); });
            });
          });
      ASSERT_TRUE(listening) << listening.error().message();
      calls = std::move(*listening);
    }
    // The spaces are deliberate: the request file must hold "all" without them.
    const Outcome o = Command(dir.path(), {"continues", "cancel", " all "});
    if (calls) calls->Close();
    if (c.asked) {
      EXPECT_EQ(o.status, kExitOk);
      EXPECT_EQ(o.out, "Asked. The running host cancels it within 30 seconds, and the phone hears it.\n");
      EXPECT_EQ(base::ReadFile(dir.path() / agents::resume::kCancelFile).value(), "all\n");
    } else {
      EXPECT_EQ(o.status, kExitFailed);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "Quillmere isn't running here: start it first (quillmere-host run)\n");
      // A refused cancel must leave no request behind, or a host started later could find it and
      // act on it.
      EXPECT_FALSE(fs::exists(dir.path() / agents::resume::kCancelFile));
    }
  }
}

}  // namespace
}  // namespace quillmere::cmd
