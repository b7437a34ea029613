// The commands that ask the running host, before a host that takes their
// connection and never answers: each gives up within the answer wait and says so.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agents/resume/local.h"
#include "cmd/quillmere-host/command_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sockets where a host would listen, whose connections are held open unanswered.
class SilentHost {
 public:
  explicit SilentHost(const fs::path& data) {
    for (const char* name : {"mcp.sock", "send.sock"}) {
      auto server = proc::local::Server::Listen(base::Loop::Shared(), (data / name).string(),
                                                [this](std::shared_ptr<proc::local::Stream> s) {
                                                  std::lock_guard lock(mu_);
                                                  held_.push_back(std::move(s));
                                                });
      EXPECT_TRUE(server) << server.error().message();
      if (server) servers_.push_back(std::move(*server));
    }
  }
  ~SilentHost() {
    for (auto& s : servers_) s->Close();
    std::lock_guard lock(mu_);
    for (auto& s : held_) s->Close();
  }

 private:
  std::vector<std::unique_ptr<proc::local::Server>> servers_;
  std::mutex mu_;
  std::vector<std::shared_ptr<proc::local::Stream>> held_;
};

// With or without the folder's running lock held: a host that holds it and hangs is no host that answers.
TEST(SilentHost, EveryCommandThatAsksTheHostGivesUpWithinTheWaitAndSaysSo) {
  base::TempDir temp("qm-silent-host");
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  if (const std::string lacking = proc::local::Lacking(temp.path().string()); !lacking.empty()) GTEST_SKIP() << lacking;
  const fs::path file = temp.path() / "notes.txt";
  ASSERT_TRUE(base::WriteFileAtomic(file, "notes"));
  const SilentHost host(data);
  const auto before = proc::local::AnswerWait();
  proc::local::SetAnswerWait(200ms);
  const std::string hangs = "the Quillmere running here didn't answer within 200ms: it may hang (restarting it helps)\n";
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"send", file.string()}, hangs},
      {{"continues", "cancel", "all"}, hangs},
      {{"mcp", "remote", "status"}, "quillmere-host mcp remote: the running Quillmere didn't answer (it may have stopped)\n"},
      {{"mcp", "--help"}, "quillmere-host mcp: " + hangs},
  };
  std::unique_ptr<store::Store> holder;
  for (const bool locked : {false, true}) {
    if (locked) {
      auto opened = store::Store::Open(data.string());
      ASSERT_TRUE(opened) << opened.error().message();
      holder = std::move(*opened);
      ASSERT_TRUE(holder->ClaimRunning());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.words.front() + " " + c.words.back() + (locked ? ", the lock held" : ""));
      std::vector<std::string> args = {"-dir", data.string()};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const auto start = std::chrono::steady_clock::now();
      const testing::Outcome o = testing::RunMain(args);
      // An administration command gets three of the waits.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      EXPECT_EQ(o.status, kExitFailed);
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_FALSE(fs::exists(data / agents::resume::kCancelFile)) << "a cancel was left for a host that never answered";
  }
  proc::local::SetAnswerWait(before);
}

}  // namespace
}  // namespace quillmere::cmd
