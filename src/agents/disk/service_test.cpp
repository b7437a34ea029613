// The disk service with phones that watch: the reports each gets, their
// pacing, the sessions and the store across watching and not.

#include "agents/disk/service.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Phone : public Client {
 public:
  base::Status SendAgentDisk(std::string_view payload) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(payload);
    return {};
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() { return Got().size(); }
  base::Json Last() { return base::ParseJson(Got().back()).value(); }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

class DiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "home" / ".cache" / "uv");
    std::ofstream(tmp_ / "home" / ".cache" / "uv" / "wheel") << std::string(5000, 'w');
    Config cfg;
    cfg.home = base::PathText(tmp_ / "home");
    cfg.data_dir = tmp_ / "data";
    cfg.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    cfg.docker = [] { return std::string(); };
    service_ = std::make_unique<Service>(std::move(cfg), Times{.tick = 1h, .pace = 100ms});
  }

  // Waits until the phone's reports settle on a measured one.
  bool Measured(Phone& p) {
    return base::Eventually([&] {
      if (p.Count() == 0) return false;
      const base::Json j = p.Last();
      return j.contains("measured") && !j["measuring"].get<bool>();
    });
  }

  base::TempDir tmp_{"qm-disk-service"};
  std::unique_ptr<Service> service_;
};

TEST_F(DiskServiceTest, APhoneGetsTheListingThenTheSizes) {
  auto first = std::make_shared<Phone>();
  service_->Ask(first, true);
  ASSERT_TRUE(Measured(*first));
  const auto got = first->Got();
  // The quick listing first, then "measuring", then the size and the end.
  EXPECT_FALSE(base::ParseJson(got.front()).value()["caches"][0].contains("size"));
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const std::string& g) { return g.find("\"measuring\":true") != std::string::npos; }));
  const base::Json last = first->Last();
  EXPECT_GE(last["caches"][0]["size"].get<int64_t>(), 5000);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]) << "an unchanged report was sent again";
  EXPECT_TRUE(base::Eventually([&] { return fs::exists(tmp_ / "data" / kStoreFile); }));

  // A second phone gets the current report at once; the first nothing new.
  const size_t before = first->Count();
  auto second = std::make_shared<Phone>();
  service_->Ask(second, true);
  ASSERT_TRUE(base::Eventually([&] { return second->Count() == 1; }));
  EXPECT_EQ(second->Got()[0], first->Got().back());
  service_->Ask(second, true);  // already watching: nothing
  service_->Sessions({});       // the same (no) sessions: nothing
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(first->Count(), before);
  EXPECT_EQ(second->Count(), 1u);
}

TEST_F(DiskServiceTest, StoppingAndWatchingAgain) {
  auto phone = std::make_shared<Phone>();
  service_->Ask(phone, true);
  ASSERT_TRUE(Measured(*phone));
  service_->Gone(phone);
  service_->Sessions({{"1-1", "/somewhere"}});
  std::this_thread::sleep_for(150ms);
  const size_t stopped_at = phone->Count();
  EXPECT_EQ(phone->Count(), stopped_at);

  // Watching again lists afresh; the sizes measured before are still known.
  auto again = std::make_shared<Phone>();
  service_->Ask(again, true);
  ASSERT_TRUE(base::Eventually([&] { return again->Count() > 0; }));
  EXPECT_TRUE(again->Last()["caches"][0].contains("size"));
  EXPECT_TRUE(again->Last().contains("measured"));
  EXPECT_EQ(phone->Count(), stopped_at);
}

TEST_F(DiskServiceTest, ChangesWithinThePaceWaitForIt) {
  Config cfg;
  cfg.home = base::PathText(tmp_ / "home");
  cfg.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  cfg.docker = [] { return std::string(); };
  Service slow(std::move(cfg), Times{.tick = 1h, .pace = 1h});
  auto phone = std::make_shared<Phone>();
  slow.Ask(phone, true);
  // The first report at once, the first change at once; the sizes and the
  // run's end wait for the pace.
  ASSERT_TRUE(base::Eventually([&] { return phone->Count() == 2; }));
  EXPECT_TRUE(phone->Last()["measuring"].get<bool>());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(phone->Count(), 2u);
}

TEST(DiskOnce, ListsAndMeasuresWithoutAService) {
  base::TempDir tmp("qm-disk-once");
  fs::create_directories(tmp / "home" / ".npm" / "_cacache" / "x");
  Config cfg;
  cfg.home = base::PathText(tmp / "home");
  cfg.data_dir = tmp / "data";
  cfg.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  cfg.docker = [] { return std::string(); };
  auto [quick, r] = Once({}, false, cfg);
  EXPECT_EQ(r.caches, 1);
  EXPECT_EQ(r.due, 1);
  EXPECT_EQ(r.cost.folders, 0);
  EXPECT_FALSE(fs::exists(tmp / "data" / kStoreFile));
  auto [measured, m] = Once({}, true, cfg);
  EXPECT_EQ(m.cost.folders, 1);
  EXPECT_GT(measured.measured, 0);
  EXPECT_TRUE(measured.caches[0].contains("size"));
  EXPECT_EQ(Once({}, false, cfg).second.due, 0);  // measured a moment ago
}

}  // namespace
}  // namespace quillmere::agents::disk
