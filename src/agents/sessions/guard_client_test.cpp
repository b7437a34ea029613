#include "agents/sessions/guard_client.h"

#include <ctime>

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/clock.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

base::Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

TEST(GuardClient, PlainIDs) {
  struct Case {
    const char* id;
    bool want;
  } cases[] = {{"0199a-b2c3", true}, {"Sitzung-ä٣", true}, {"", false},  {"a/b", false},
               {"../x", false},      {"a b", false},       {"a_b", false}, {"a\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(PlainID(c.id), c.want) << c.id;
}

TEST(GuardClient, TheStartFolderComesFromTheTranscript) {
  TempDir dir;
  const fs::path log = dir.path() / "t.jsonl";
  const std::string project = base::PathText(dir.path() / "proj");
  const std::string q = base::JsonString(project);  // quoted
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"type\":\"x\"}\n{\"cwd\":" + base::JsonString(project + "/./sub/..") + "}\n", base::PathText(base::PathFromText(project).lexically_normal())},
      {"{\"cwd\":\"\",\"payload\":{\"cwd\":" + q + "}}\n", project},
      {"{\"cwd\":\"relative\"}\n\nnot json\n[1]\n", ""},
      // A first line longer than the buffer is skipped whole; the next still counts.
      {"{\"cwd\":\"/x\",\"pad\":\"" + std::string(262144, 'a') + "\"}\n{\"cwd\":" + q + "}\n", project},
      // Only the first 400 lines are looked at.
      {[&] {
         std::string t;
         for (int i = 0; i < 400; ++i) t += "{}\n";
         return t + "{\"cwd\":" + q + "}\n";
       }(),
       ""},
      // The last line of a file needs no line break.
      {"{\"cwd\":" + q + "}", project},
  };
  for (const Case& c : cases) {
    WriteText(log, c.text);
    EXPECT_EQ(SessionStart(base::Json{{"transcript_path", base::PathText(log)}}, "", Now()), c.want)
        << c.text.substr(0, 80);
  }
  EXPECT_EQ(SessionStart(base::Json{{"transcript_path", "t.jsonl"}}, "", Now()), "");
  EXPECT_EQ(SessionStart(base::Json{{"transcript_path", base::PathText(dir.path() / "gone")}}, "", Now()), "");
}

TEST(GuardClient, ACodexLogIsFoundInTheLastEightDays) {
  TempDir dir;
  const base::Time now = Now();
  auto folder = [&](int back) {
    std::tm tm = base::LocalTime(std::chrono::system_clock::to_time_t(now));
    tm.tm_mday -= back;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char y[16], m[16], d[16];
    std::strftime(y, sizeof y, "%Y", &tm);
    std::strftime(m, sizeof m, "%m", &tm);
    std::strftime(d, sizeof d, "%d", &tm);
    return dir.path() / "sessions" / y / m / d;
  };
  auto line = [&](const char* key, const char* name) {
    const std::string path = base::PathText(dir.path() / base::PathFromText(name));
    base::Json j = std::string(key) == "cwd" ? base::Json{{"cwd", path}} : base::Json{{"payload", {{"cwd", path}}}};
    return base::WriteJson(j) + "\n";
  };
  WriteText(folder(7) / "rollout-2026-01-01T10-00-00-week-old.jsonl", line("payload", "a"));
  WriteText(folder(8) / "rollout-2026-01-01T10-00-00-too-old.jsonl", line("cwd", "b"));
  WriteText(folder(0) / "rollout-b-today.jsonl", line("cwd", "c"));
  WriteText(folder(0) / "rollout-a-today.jsonl", line("cwd", "d"));
  EXPECT_EQ(CodexSession(dir.str(), "week-old", now), base::PathText(folder(7) / "rollout-2026-01-01T10-00-00-week-old.jsonl"));
  EXPECT_EQ(CodexSession(dir.str(), "too-old", now), "");
  EXPECT_EQ(SessionStart(base::Json{{"session_id", "today"}}, dir.str(), now), base::PathText((dir.path() / "d").lexically_normal()));
  EXPECT_EQ(SessionStart(base::Json{{"session_id", "week-old"}}, dir.str(), now), base::PathText((dir.path() / "a").lexically_normal()));
  EXPECT_EQ(SessionStart(base::Json{{"session_id", "../today"}}, dir.str(), now), "");
}

}  // namespace
}  // namespace quillmere::agents::sessions
