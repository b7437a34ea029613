// The disk report on the links: a paired phone over real TCP asks for it
// with AGENT_WATCH and gets AGENT_DISK records; the sessions service's
// sessions reach the report.

#include "agents/disk/feature.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The next AGENT_DISK within the time, other records passed over.
std::optional<base::Json> NextDisk(host::Phone& phone, base::Duration within) {
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    auto r = phone.Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
    if (!r) return std::nullopt;
    if (r->kind == protocol::kAgentDisk) return base::ParseJson(base::AsText(r->payload())).value();
  }
  return std::nullopt;
}

class DiskFeatureTest : public host::DataFolder, public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-disk-feature"));
    fs::create_directories(dir() / "home" / ".cargo" / "registry");
    Config cfg;
    cfg.home = base::PathText(dir() / "home");
    cfg.data_dir = dir() / "data";
    cfg.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    cfg.docker = [] { return std::string(); };
    service_ = std::make_shared<Service>(std::move(cfg), Times{.tick = 1h, .pace = 50ms});
    host_ = ListeningHost(std::make_shared<Feature>(service_));
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) host_->Close();
    service_->Stop();
  }

  std::shared_ptr<Service> service_;
  std::unique_ptr<host::Host> host_;
};

TEST_F(DiskFeatureTest, AWatchingPhoneGetsTheReportUntilItStops) {
  auto phone = host::PairedPhone(store(), host_->ListeningPort(), 1);
  ASSERT_TRUE(phone);
  const base::Json caps = base::ParseJson(phone->hello).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "agentDisk"), caps.end());

  // Without "disk", or with "on" false, nothing is asked.
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  phone->Send(protocol::kAgentWatch, R"({"on":false,"disk":true})");
  EXPECT_FALSE(NextDisk(*phone, 200ms));

  phone->Send(protocol::kAgentWatch, R"({"on":true,"disk":true})");
  auto report = NextDisk(*phone, 5s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["v"], 1);
  ASSERT_EQ((*report)["caches"].size(), 1u);
  EXPECT_EQ((*report)["caches"][0]["id"], "cargo");
  EXPECT_EQ((*report)["caches"][0]["path"], "~/.cargo/registry");
  // The sizes follow as the folder is measured.
  while (report && !(*report).contains("measured")) report = NextDisk(*phone, 5s);
  ASSERT_TRUE(report);
  EXPECT_TRUE((*report)["caches"][0].contains("size"));

  // Not JSON: read as all off, so the reports stop.
  phone->Send(protocol::kAgentWatch, "{");
  service_->Sessions({{"7-7", base::PathText(dir() / "home")}});
  EXPECT_FALSE(NextDisk(*phone, 300ms));
}

TEST(DiskSessions, OnlySessionsWithAFolderOutsideWsl) {
  std::vector<agents::sessions::Session> list(3);
  list[0].found.pid = 12;
  list[0].found.start = 1700000000.9;
  list[0].found.dir = "/w/a";
  list[1].found.pid = 13;
  list[1].found.dir = "/w/b";
  list[1].found.distro = "Ubuntu";
  list[2].found.pid = 14;
  EXPECT_EQ(SessionsWatcher::Of(list), (std::vector<Session>{{"12-1700000000", "/w/a"}}));
}

}  // namespace
}  // namespace quillmere::agents::disk
