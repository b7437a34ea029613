#include "host/setuphost/handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "host/setuphost/pid.h"

namespace quillmere::host::setuphost {
namespace {

namespace fs = std::filesystem;

struct Dir {
  base::TempDir temp{"qm-handoff"};
  fs::path path = temp.path();
};

TEST(Handoff, RequestsAreWrittenWholeAndTakenOnce) {
  Dir d;
  ASSERT_TRUE(WriteSetupRequest(d.path, {"r1", "ABCDEFGHJ6", false}));
  EXPECT_EQ(base::ReadFile(d.path / "setup-request").value(), R"({"id":"r1","code":"ABCDEFGHJ6"})");
  ASSERT_TRUE(WriteSetupRequest(d.path, {"r2", "abcde-fghj6", true}));
  EXPECT_EQ(base::ReadFile(d.path / "setup-request").value(), R"({"id":"r2","code":"abcde-fghj6","ask":true})");
  auto r = TakeSetupRequest(d.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "r2");
  EXPECT_EQ(r->code, "abcde-fghj6");
  EXPECT_TRUE(r->ask);
  EXPECT_FALSE(TakeSetupRequest(d.path));
  EXPECT_FALSE(fs::exists(d.path / "setup-request.taken"));

  // Not JSON: removed, and no request.
  ASSERT_TRUE(base::WriteFileAtomic(d.path / "setup-request", "{nope"));
  EXPECT_FALSE(TakeSetupRequest(d.path));
  EXPECT_FALSE(fs::exists(d.path / "setup-request"));
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(d.path)) ADD_FAILURE() << e.path();
}

TEST(Handoff, ARequestThatIsNoFileIsLeftInPlaceAndLaterRequestsStillCome) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
#ifndef _WIN32
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"device", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
#endif
  };
  for (const auto& c : cases) {
    Dir d;
    ASSERT_TRUE(c.make(d.path / "setup-request")) << c.what;
    EXPECT_FALSE(TakeSetupRequest(d.path)) << c.what;
    EXPECT_FALSE(TakeSetupRequest(d.path)) << c.what;
    EXPECT_FALSE(fs::exists(d.path / "setup-request.taken")) << c.what;
    std::error_code ec;
    fs::remove(d.path / "setup-request", ec);
    ASSERT_TRUE(WriteSetupRequest(d.path, {"r3", "ABCDEFGHJ6", false})) << c.what;
    auto r = TakeSetupRequest(d.path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, "r3");
  }
  // A folder an earlier host left as setup-request.taken stands in no request's way.
  Dir d;
  fs::create_directory(d.path / "setup-request.taken");
  ASSERT_TRUE(WriteSetupRequest(d.path, {"r4", "ABCDEFGHJ6", false}));
  auto r = TakeSetupRequest(d.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "r4");
}

TEST(Handoff, StatesNewestFirstOnePerIdAtMostFour) {
  Dir d;
  EXPECT_TRUE(ReadSetupStates(d.path).empty());
  ASSERT_TRUE(base::WriteFileAtomic(d.path / "setup-state.json", "[damaged"));
  EXPECT_TRUE(ReadSetupStates(d.path).empty());

  const base::Time at = base::ParseRFC3339("2026-01-02T03:04:05.5Z").value();
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(RecordSetupState(d.path, {.id = id, .state = "starting", .at = at}));
  }
  ASSERT_TRUE(RecordSetupState(d.path, {.id = "c", .state = "armed", .until = at, .at = at, .code = "X"}));
  auto list = ReadSetupStates(d.path);
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "d", "b"}));
  EXPECT_EQ(list[0].state, "armed");
  EXPECT_EQ(list[0].until, at);
  EXPECT_EQ(list[1].at, at);
  EXPECT_EQ(list[1].until, base::Time{});

  // The file's own form: keys in order, empty ones left out, HTML characters escaped, no code.
  Dir e;
  ASSERT_TRUE(RecordSetupState(e.path, {.id = "x", .state = "linked", .why = "", .phone = "<Pixel & co>", .at = at,
                                        .code = "SECRET", .arming = "ARMING"}));
  const std::string text = base::ReadFile(e.path / "setup-state.json").value();
  EXPECT_EQ(text.rfind(R"([{"id":"x","state":"linked","phone":"\u003cPixel \u0026 co\u003e","at":")", 0), 0u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("ARMING"), std::string::npos);
}

TEST(Handoff, Ready) {
  Dir d;
  EXPECT_FALSE(HostReady(d.path));
  ASSERT_TRUE(WriteReady(d.path));
  EXPECT_TRUE(HostReady(d.path));
  EXPECT_EQ(base::ReadFile(d.path / "setup-ready").value(), std::to_string(ProcessId()) + "\n");
  NotReady(d.path);
  NotReady(d.path);
  EXPECT_FALSE(HostReady(d.path));
  EXPECT_EQ(NewSetupID().size(), 16u);
  EXPECT_NE(NewSetupID(), NewSetupID());
}

}  // namespace
}  // namespace quillmere::host::setuphost
