#include "net/update/place.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/update/signer_testing.h"

namespace quillmere::update {
namespace {

using testing::Signer;

std::string Sha(const std::string& data) { return base::HexEncode(crypto::Sha256({base::AsBytes(data)})); }
std::string Read(const fs::path& p) { return base::ReadFile(p).value_or("(none)"); }

// A release folder served by file URL, and a program folder to update.
class Placing : public ::testing::Test {
 protected:
  // Files by key: what is served, and what the manifest says of it (the
  // same unless `listed` is given).
  void Publish(const std::map<std::string, std::string>& served, const std::map<std::string, std::string>& listed = {}) {
    std::map<std::string, File> files;
    for (const auto& [key, body] : served) {
      ASSERT_TRUE(base::WriteFileAtomic(release_.path() / key, body, 0644));
      const std::string& said = listed.contains(key) ? listed.at(key) : body;
      files[key] = {Sha(said), int64_t(said.size()), key};
    }
    ASSERT_TRUE(base::WriteFileAtomic(release_.path() / "latest.json", signer_.Latest(146, files, "1.109.0"), 0644));
  }
  void Install(const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(programs_.path() / base::PathFromText(name), body, 0755));
  }
  base::Status Place(const fs::path& running) {
    auto m = client_.Latest(base::Context::Background(), signer_.Public());
    if (!m) return base::Fail(m.error());
    // The builds here are texts; a build starts when it says it is build 146.
    return PlaceUpdate(client_, *m, running, [](const fs::path& p, int64_t build) -> base::Status {
      if (Read(p).find("build " + std::to_string(build)) == std::string::npos) return base::Fail("doesn't start");
      return {};
    });
  }
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(programs_.path())) out.insert(base::PathText(e.path().filename()));
    return out;
  }

  Signer signer_;
  base::TempDir release_, programs_;
  Client client_{FileUrl(release_.path()), "", nullptr};
};

TEST_F(Placing, BothProgramsGetTheNewBuild) {
  Install("Quillmere.exe", "old gui");
  Install("quillmere-host.exe", "old cli");
  Publish({{"amd64", "gui build 146"}, {"amd64-cli", "cli build 146"}});
  ASSERT_TRUE(Place(programs_.path() / "Quillmere.exe"));
  EXPECT_EQ(Read(programs_.path() / "Quillmere.exe"), "gui build 146");
  EXPECT_EQ(Read(programs_.path() / "quillmere-host.exe"), "cli build 146");
  EXPECT_EQ(Left(), (std::set<std::string>{"Quillmere.exe", "Quillmere.exe.old", "quillmere-host.exe",
                                            "quillmere-host.exe.old"}));
}

TEST_F(Placing, AWindowedInstallGainsTheCommandLineProgram) {
  Install("Quillmere.exe", "old gui");
  Publish({{"amd64", "gui build 146"}, {"amd64-cli", "cli build 146"}});
  ASSERT_TRUE(Place(programs_.path() / "Quillmere.exe"));
  EXPECT_EQ(Read(programs_.path() / "quillmere-host.exe"), "cli build 146");
  EXPECT_EQ(Left(), (std::set<std::string>{"Quillmere.exe", "Quillmere.exe.old", "quillmere-host.exe"}));
}

TEST_F(Placing, AProgramUnderAnotherNameReplacesItselfFromTheCommandLineBuild) {
  Install("qm.exe", "old");
  Publish({{"amd64", "gui build 146"}, {"amd64-cli", "cli build 146"}});
  ASSERT_TRUE(Place(programs_.path() / "qm.exe"));
  EXPECT_EQ(Read(programs_.path() / "qm.exe"), "cli build 146");
  EXPECT_EQ(Left(), (std::set<std::string>{"qm.exe", "qm.exe.old"}));
}

TEST_F(Placing, NothingIsSwappedUnlessEveryFileArrivedAndStarts) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> served, listed;
    std::string want;
  };
  const Case cases[] = {
      {"the second download is bad", {{"amd64-cli", "cli build 146"}, {"amd64", "gui build 146"}},
       {{"amd64", "gui build 146 but other"}}, "Quillmere.exe: the download is 13 bytes, not 23"},
      {"the second build doesn't start", {{"amd64-cli", "cli build 146"}, {"amd64", "gui build 145"}}, {},
       "doesn't start"},
      {"the second file is not in the manifest", {{"amd64-cli", "cli build 146"}}, {},
       "build 146 has no Quillmere.exe for amd64"},
  };
  for (const Case& c : cases) {
    Install("Quillmere.exe", "old gui");
    Install("quillmere-host.exe", "old cli");
    for (const char* key : {"amd64", "amd64-cli"}) fs::remove(release_.path() / key);
    Publish(c.served, c.listed);
    auto s = Place(programs_.path() / "Quillmere.exe");
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.want) << c.what;
    EXPECT_EQ(Read(programs_.path() / "Quillmere.exe"), "old gui") << c.what;
    EXPECT_EQ(Read(programs_.path() / "quillmere-host.exe"), "old cli") << c.what;
    EXPECT_EQ(Left(), (std::set<std::string>{"Quillmere.exe", "quillmere-host.exe"})) << c.what;
  }
}

TEST(Backoff, DoublesFromHalfAnHourToSixHours) {
  using std::chrono::minutes;
  const base::Duration want[] = {minutes(30), minutes(60), minutes(120), minutes(240), minutes(360), minutes(360)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Backoff(i), want[i]) << i;
}

// The automatic task over a program file and fakes of the host.
class Automatic : public ::testing::Test {
 protected:
  Automatic() {
    EXPECT_TRUE(base::WriteFileAtomic(running_, "build 145", 0755));
    c_.dir = dir_.path();
    c_.running = running_;
    c_.build = 145;
    c_.attempt = [this]() -> base::Status {
      ++attempts_;
      if (fail_) return base::Fail("no network");
      return {};
    };
    c_.in_use = [this] { return in_use_; };
    c_.close_host = [this] {
      ++closed_;
      events_.push_back("close");
    };
    c_.restart = [this](const fs::path&) -> base::Status {
      ++restarts_;
      events_.push_back("restart");
      return restart_fails_ ? base::Status(base::Fail("won't start")) : base::Status();
    };
    c_.put_back = [this]() -> base::Status {
      ++put_backs_;
      return {};
    };
    c_.stop = [this](const base::Error& e) { stopped_ = e.message(); };
  }
  void NewBuildInPlace() {
    fs::rename(running_, base::PathPlus(running_, ".old"));
    ASSERT_TRUE(base::WriteFileAtomic(running_, "build 146", 0755));
  }

  base::TempDir dir_;
  fs::path running_ = dir_.path() / "Quillmere.exe";
  AutoUpdate::Config c_;
  base::Clock::time_point t0_ = base::Clock::now();
  int attempts_ = 0, closed_ = 0, restarts_ = 0, put_backs_ = 0;
  bool fail_ = false, in_use_ = false, restart_fails_ = false;
  std::string stopped_;
  std::vector<std::string> events_;  // the host's close and the restarts, in the order they came
};

TEST_F(Automatic, FailuresBackOffAndASuccessResets) {
  using std::chrono::minutes;
  AutoUpdate a(c_, t0_);
  a.Tick(t0_ + std::chrono::seconds(30));
  EXPECT_EQ(attempts_, 0);  // the first check a minute after the start
  fail_ = true;
  auto now = t0_ + minutes(1);
  const base::Duration waits[] = {minutes(30), minutes(60), minutes(120), minutes(240), minutes(360), minutes(360)};
  for (base::Duration wait : waits) {
    a.Tick(now);
    EXPECT_EQ(a.due(), now + wait);
    a.Tick(now + wait - std::chrono::seconds(1));  // not yet
    now += wait;
  }
  EXPECT_EQ(attempts_, 6);
  fail_ = false;
  a.Tick(now);
  EXPECT_EQ(a.failures(), 0);
  EXPECT_EQ(a.due(), now + std::chrono::hours(6));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(Automatic, NoRequestWhenOffOrUnnumbered) {
  for (bool off : {true, false}) {
    c_.build = off ? 145 : 0;
    if (off) {
      ASSERT_TRUE(SetEnabled(dir_.path(), false));
    }
    AutoUpdate a(c_, t0_);
    a.Tick(t0_ + std::chrono::hours(1));
    EXPECT_EQ(attempts_, 0) << off;
    ASSERT_TRUE(SetEnabled(dir_.path(), true));
  }
}

TEST_F(Automatic, ANewBuildInPlaceRestartsOnceTheHostIsIdle) {
  ASSERT_TRUE(SetEnabled(dir_.path(), false));  // also with automatic updates off
  AutoUpdate a(c_, t0_);
  a.Tick(t0_);
  EXPECT_EQ(restarts_, 0);
  NewBuildInPlace();
  in_use_ = true;
  a.Tick(t0_ + std::chrono::seconds(30));
  EXPECT_EQ(restarts_, 0);
  in_use_ = false;
  a.Tick(t0_ + std::chrono::seconds(60));
  // The host is closed before the new copy starts: the port and the store are free for it.
  EXPECT_EQ(events_, (std::vector<std::string>{"close", "restart"}));
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(put_backs_, 0);
}

TEST_F(Automatic, ABuildThatWontStartIsPutBackAndAVanishedOneToo) {
  AutoUpdate a(c_, t0_);
  NewBuildInPlace();
  restart_fails_ = true;
  a.Tick(t0_);
  EXPECT_EQ(restarts_, 2);  // the new one, then the old one put back
  EXPECT_EQ(put_backs_, 1);
  EXPECT_EQ(stopped_, "won't start");

  AutoUpdate b(c_, t0_);
  fs::remove(running_);
  b.Tick(t0_);
  EXPECT_EQ(put_backs_, 2);
}

}  // namespace
}  // namespace quillmere::update
