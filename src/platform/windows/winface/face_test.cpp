#include "platform/windows/winface/face.h"

#include <cstdint>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::winface {
namespace {

TEST(Settings, DefaultsHoldForWhatIsMissingOrWrong) {
  base::TempDir dir;
  struct Case {
    std::string text;
    bool anywhere, stay_awake;
  };
  const Case cases[] = {
      {R"({"anywhere": false})", false, true},
      {R"({"anywhere": "no", "stayAwake": false, "other": 1})", true, false},
      {"not json", true, true},
      {"[false]", true, true},
      {R"({"anywhere":false,"stayAwake":false})", false, false},
  };
  EXPECT_TRUE(LoadSettings(dir.path()).anywhere);  // no file
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "settings.json", c.text));
    const Settings s = LoadSettings(dir.path());
    EXPECT_EQ(s.anywhere, c.anywhere) << c.text;
    EXPECT_EQ(s.stay_awake, c.stay_awake) << c.text;
  }
  // Written in place over a longer file: cut to the new text, nothing of the old left after it, and no temporary.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "settings.json", std::string(500, ' ')));
  ASSERT_TRUE(SaveSettings(dir.path(), {false, true}));
  EXPECT_EQ(base::ReadFile(dir.path() / "settings.json").value_or(""), "{\"anywhere\":false,\"stayAwake\":true}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir.path() / "settings.json").permissions() & fs::perms::all, fs::perms(0600));
#endif
}

TEST(OnlyOne, OneNameForEveryWayOfWritingTheFolder) {
  const std::string name = OnlyOneName("/home/u/.local/share/Quillmere");
  EXPECT_EQ(name.size(), std::string("Local\\Quillmere-").size() + 16);
  EXPECT_TRUE(name.starts_with("Local\\Quillmere-"));
  EXPECT_EQ(OnlyOneName("/home/u/.local/share/quillmere/"), name);
  EXPECT_EQ(OnlyOneName("/home/u/.local/share/./Quillmere"), name);
  EXPECT_NE(OnlyOneName("/home/u/.local/share/Other"), name);
}

TEST(AfterPid, OnlyDecimalNumbers) {
  EXPECT_EQ(AfterPid("1234"), 1234u);
  for (const char* bad : {"", "12ab", "-1", "99999999999", " 12"}) EXPECT_FALSE(AfterPid(bad)) << bad;
}

TEST(WantAwake, LinkedOrPluggedInWithStayAwake) {
  struct Case {
    bool linked, stay;
    std::optional<bool> battery;
    bool streaming;
    Awake want;
  };
  const Case cases[] = {
      {false, true, true, false, {false, false}},          // on battery, nobody linked
      {false, true, false, false, {true, false}},          // plugged in
      {false, true, std::nullopt, false, {true, false}},   // unknown counts as plugged in
      {false, false, false, false, {false, false}},
      {true, false, true, true, {true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(WantAwake(c.linked, c.stay, c.battery, c.streaming), c.want);
}

TEST(Restart, DropsTheOneTimeFlagsAndNamesThisProcess) {
  const std::vector<std::string> args = {"-setup", "ABCDEFGHJK", "-dir", "x", "--from=web", "run"};
  EXPECT_EQ(RestartArgs(args), (std::vector<std::string>{"-dir", "x", "run"}));
  const std::vector<std::string> extra = {"QUILLMERE_SHOW=1"};
  EXPECT_EQ(RestartEnv({"A=1"}, 42, extra),
            (std::vector<std::string>{"A=1", "QUILLMERE_AFTER=42", "QUILLMERE_SHOW=1"}));
  // An inherited value that was not a process id, or a show already asked, is replaced, not repeated.
  EXPECT_EQ(RestartEnv({"Quillmere_After=abc", "A=1", "QUILLMERE_SHOW=1"}, 42, extra),
            (std::vector<std::string>{"A=1", "QUILLMERE_AFTER=42", "QUILLMERE_SHOW=1"}));
}

// The order a restart takes, told by the fakes as they are called.
struct RestartLog {
  std::vector<std::string> events;
  int busy = 0;  // how many more checks find the host in use
  int failing = 0;  // how many more starts fail
  base::Status started;
  Restart Make() {
    Restart r;
    r.in_use = [this] { return busy-- > 0; };
    r.waiting = [this] { events.push_back("waiting"); };
    r.close_host = [this] { events.push_back("close"); };
    r.start = [this] {
      events.push_back("start");
      if (failing-- > 0) return base::Status(base::Fail("CreateProcess: Internal error"));
      return started;
    };
    r.every = base::Duration(1);
    return r;
  }
};

TEST(RestartWhenFree, ClosesTheHostBeforeTheNewCopyStarts) {
  const base::Context stop = base::Context::Background().Child();
  RestartLog free;
  EXPECT_TRUE(RestartWhenFree(stop, free.Make()));
  EXPECT_EQ(free.events, (std::vector<std::string>{"close", "start"}));

  // A phone still watching: the note says so until it is done, and only then the host closes.
  RestartLog busy;
  busy.busy = 2;
  EXPECT_TRUE(RestartWhenFree(stop, busy.Make()));
  EXPECT_EQ(busy.events, (std::vector<std::string>{"waiting", "waiting", "close", "start"}));

  // The host is closed by then: a start that fails is tried again, and only
  // the last failure is given.
  RestartLog once;
  once.failing = 1;
  EXPECT_TRUE(RestartWhenFree(stop, once.Make()));
  EXPECT_EQ(once.events, (std::vector<std::string>{"close", "start", "start"}));
  RestartLog failing;
  failing.started = base::Fail("CreateProcess: no such file");
  const base::Status s = RestartWhenFree(stop, failing.Make());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "CreateProcess: no such file");
  EXPECT_EQ(failing.events, (std::vector<std::string>{"close", "start", "start", "start"}));
}

TEST(RestartWhenFree, AStopWhileWaitingClosesNothing) {
  const base::Context stop = base::Context::Background().Child();
  stop.Cancel();
  RestartLog busy;
  busy.busy = 1000;
  EXPECT_TRUE(RestartWhenFree(stop, busy.Make()));
  EXPECT_EQ(busy.events, (std::vector<std::string>{"waiting"}));
}

TEST(ContinueList, SafeLinesEarliestFirst) {
  const auto list = ContinueList({{"b", "Codex", "", "go on", 2000}, {"a", "Claude", "~/src", "continue\n", 1000}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].what, "Claude \u00b7 ~/src");
  EXPECT_EQ(list[1].what, "Codex");
  EXPECT_EQ(list[0].due, base::Time(std::chrono::milliseconds(1000)));
  EXPECT_EQ(list[0].text.find('\n'), std::string::npos);

  // Times from the continues' file that no clock holds are listed at their end, never wrapped.
  const auto far = ContinueList({{"late", "", "", "", INT64_MAX}, {"now", "", "", "", 1000}, {"early", "", "", "", INT64_MIN}});
  ASSERT_EQ(far.size(), 3u);
  EXPECT_EQ(far[0].id, "early");
  EXPECT_EQ(far[0].due, base::Time::min());
  EXPECT_EQ(far[2].id, "late");
  EXPECT_EQ(far[2].due, base::Time::max());
}

}  // namespace
}  // namespace quillmere::winface
