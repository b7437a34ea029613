// The agents' disk report from the built program: a paired phone that
// watches it gets AGENT_DISK with the caches of the host's home, then their sizes.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramDisk, AWatchingPhoneGetsTheDiskReport) {
  const base::TempDir temp("qm-program-disk");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const fs::path home = dir / "home";
  fs::create_directories(home / ".m2" / "repository");
  std::ofstream(home / ".m2" / "repository" / "lib.jar") << std::string(9000, 'j');
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  // A home of its own, and no variable that moves a cache to this computer's real one.
  std::vector<std::string> env = {"HOME=" + home.string()};
  for (const char* v : {"UV_CACHE_DIR", "PIP_CACHE_DIR", "npm_config_cache", "XDG_CACHE_HOME", "GRADLE_USER_HOME",
                        "CARGO_HOME", "GOCACHE", "GOPATH", "GOMODCACHE"}) {
    env.emplace_back(v);
  }
  const pid_t host = testing::StartHost(dir, data, port, {.name = "", .env = env});
  testing::Reaped reaped{host};
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 5s));

  auto phone = testing::PairedPhone(dir, data, port, 0x45);
  ASSERT_TRUE(phone);
  auto hello = phone->NextOf(protocol::kHello);
  ASSERT_TRUE(hello);
  const base::Json caps = base::ParseJson(base::AsText(hello->payload())).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "agentDisk"), caps.end()) << caps.dump();

  phone->Send(protocol::kAgentWatch, R"({"on":true,"disk":true})");
  std::optional<base::Json> report;
  const auto until = base::Clock::now() + 20s;
  while (base::Clock::now() < until) {
    auto r = phone->NextOf(protocol::kAgentDisk, 10s);
    ASSERT_TRUE(r) << testing::HostLog(dir);
    report = base::ParseJson(base::AsText(r->payload())).value();
    if (report->contains("measured")) break;
  }
  ASSERT_TRUE(report && report->contains("measured"));
  ASSERT_EQ((*report)["caches"].size(), 1u) << report->dump();
  EXPECT_EQ((*report)["caches"][0]["id"], "maven");
  EXPECT_EQ((*report)["caches"][0]["path"], "~/.m2/repository");
  EXPECT_GE((*report)["caches"][0]["size"].get<int64_t>(), 9000);
  EXPECT_FALSE((*report)["measuring"].get<bool>());

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0) << testing::HostLog(dir);
  // What was measured is kept for the next start.
  EXPECT_NE(base::ReadFile(data / "agent-disk.json").value_or("").find("repository"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::cmd
