#include "agents/resume/stops.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::resume {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "7d0c5a8e-1b2f-4c3d-9e8f-0a1b2c3d4e5f";
constexpr int64_t kPid = 4242;
constexpr double kStart = 1749538680.4;     // 06:58:00 UTC, as the status file says
constexpr int64_t kHitAt = 1749542400000;   // 08:00:00 UTC in claude_hit.jsonl
constexpr int64_t kWentAt = 1749549665000;  // 10:01:05 UTC in claude_went.jsonl
constexpr const char* kAccount = "claude-code:0123456789abcdef";

std::string Fixture(const std::string& name) { return base::ReadFile(fs::path(QM_TESTDATA) / base::PathFromText(name)).value(); }

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, data));
}

void SetModified(const fs::path& p, int64_t unix_s) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s))));
}

class StopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = base::PathText(root_ / ".claude");
    Write(base::PathFromText(claude_) / "sessions" / "4242.json", Fixture("claude_status.json"));
    stops_.folders = [this] { return agents::limits::Folders{{claude_}, {}}; };
    stops_.signed_in = [this] { return sign_ins_; };
    stops_.zone = [] { return agents::limits::Zone::Utc(); };
    stops_.now = [this] { return now_; };
    sign_ins_[claude_] = agents::limits::SignIn{kAccount, kHitAt - 3600000};
    found_.pid = kPid;
    found_.start = kStart;
    found_.tool = agents::ClaudeCode;
  }

  fs::path LogPath(const std::string& project = "-home-dev-shop") const {
    return base::PathFromText(claude_) / "projects" / base::PathFromText(project) / base::PathFromText(std::string(kSession) + ".jsonl");
  }

  base::TempDir temp_{"qm-stops"};
  fs::path root_ = temp_.path();
  std::string claude_;
  std::map<std::string, agents::limits::SignIn> sign_ins_;
  int64_t now_ = kHitAt + 60000;
  Stops stops_;
  agents::sessions::Found found_;
};

TEST_F(StopsTest, HitNamesTheSignedInAccount) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  StopAnswer got = stops_.Stopped(false, found_);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.account, kAccount);
  EXPECT_EQ(got.verdict, (Verdict{"stopped", kHitAt}));
  EXPECT_EQ(stops_.StoppedBy(found_), kAccount);
}

TEST_F(StopsTest, AgentThatWentOnNamesNoOne) {
  Write(LogPath(), Fixture("claude_went.jsonl"));
  StopAnswer got = stops_.Stopped(false, found_);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.account, "");
  EXPECT_EQ(got.verdict, (Verdict{"went", kWentAt}));
  // Of still tells whose folder it is, for the check after typing.
  StopFacts facts = stops_.Of(false, found_);
  EXPECT_EQ(facts.account, kAccount);
  EXPECT_EQ(facts.verdict.kind, "went");
}

TEST_F(StopsTest, SignInAndEpisodeBounds) {
  struct Case {
    std::string name;
    int64_t since;
    int64_t episode;  // -1: no episode function
    bool want;
  } cases[] = {
      {"signed in 1 ms before the hit", kHitAt - 1, -1, true},
      {"signed in at the hit", kHitAt, -1, true},
      {"signed in 1 ms after the hit", kHitAt + 1, -1, false},
      {"episode starts 120 s after the hit", 0, kHitAt + 120000, true},
      {"episode starts 120.001 s after the hit", 0, kHitAt + 120001, false},
      {"episode before the hit", 0, kHitAt - 5000, true},
      {"no episode", 0, 0, true},
  };
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  for (const auto& c : cases) {
    sign_ins_[claude_].since = c.since;
    if (c.episode >= 0) {
      const int64_t e = c.episode;
      stops_.episode = [e](const std::string& account) { return account == kAccount ? e : 0; };
    } else {
      stops_.episode = nullptr;
    }
    StopAnswer got = stops_.Stopped(false, found_);
    EXPECT_EQ(got.ok, c.want) << c.name;
    EXPECT_EQ(got.account, c.want ? kAccount : "") << c.name;
    EXPECT_EQ(got.verdict.kind, "stopped") << c.name;
  }
}

TEST_F(StopsTest, SignInKeysAreCleanedBeforeMatching) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  for (const std::string& key : std::vector<std::string> {claude_ + "/", base::PathText(base::PathFromText(claude_).parent_path()) + "/./.claude",
                                base::PathText(base::PathFromText(claude_).parent_path()) + "//x/../.claude"}) {
    sign_ins_ = {{key, agents::limits::SignIn{kAccount, 0}}};
    EXPECT_EQ(stops_.Stopped(false, found_).account, kAccount) << key;
  }
  sign_ins_ = {{claude_ + "-other", agents::limits::SignIn{kAccount, 0}}};
  StopAnswer none = stops_.Stopped(false, found_);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.verdict.kind, "stopped");
}

TEST_F(StopsTest, StatusFileStartMustMatchTheProcess) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  struct Case {
    double start;
    bool want;
  } cases[] = {
      {1749538680 + 120, true},
      {1749538680 - 120, true},
      {1749538680 + 121, false},
      {1749538680 - 121, false},
      {0, true},  // no process start: not compared
  };
  for (const auto& c : cases) {
    found_.start = c.start;
    EXPECT_EQ(stops_.Stopped(true, found_).ok, c.want) << c.start;
  }
}

TEST_F(StopsTest, BadStatusFilesSkipTheFolder) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  const fs::path status = base::PathFromText(claude_) / "sessions" / "4242.json";
  struct Case {
    std::string name, text;
  } cases[] = {
      {"not json", "{"},
      {"no session id", R"({"startedAt":1749538680000})"},
      {"empty session id", R"({"sessionId":""})"},
      {"slash in the id", R"({"sessionId":"../7d0c5a8e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"})"},
      {"backslash in the id", R"({"sessionId":"a\\b"})"},
      {"64 KiB", R"({"sessionId":"7d0c5a8e-1b2f-4c3d-9e8f-0a1b2c3d4e5f","pad":")" + std::string(65536, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    Write(status, c.text);
    EXPECT_EQ(stops_.Stopped(true, found_).verdict, Verdict{}) << c.name;
  }
  Write(status, R"({"sessionId":"7d0c5a8e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"})");
  EXPECT_TRUE(stops_.Stopped(true, found_).ok);
}

TEST_F(StopsTest, LaterFolderAndNewestProjectLog) {
  // The first folder has no status file for the process; the second has.
  const std::string first = base::PathText(root_ / "first");
  fs::create_directories(base::PathFromText(first));
  stops_.folders = [&] { return agents::limits::Folders{{first, claude_}, {}}; };
  Write(LogPath("-home-dev-old"), Fixture("claude_went.jsonl"));
  Write(LogPath("-home-dev-shop"), Fixture("claude_hit.jsonl"));
  SetModified(LogPath("-home-dev-old"), 1749540000);
  SetModified(LogPath("-home-dev-shop"), 1749545000);
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "stopped");
  SetModified(LogPath("-home-dev-old"), 1749546000);
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "went");
  // A folder of the log's name is no log.
  fs::create_directories(base::PathFromText(claude_) / "projects" / "-a-folder" / base::PathFromText(std::string(kSession) + ".jsonl"));
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "went");
}

TEST_F(StopsTest, FoundLogIsReusedForAMinuteUnlessFresh) {
  // No log yet: "not found" is remembered too.
  EXPECT_EQ(stops_.Stopped(false, found_).verdict, Verdict{});
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  now_ += 59999;
  EXPECT_EQ(stops_.Stopped(false, found_).verdict, Verdict{});
  now_ += 1;
  EXPECT_EQ(stops_.Stopped(false, found_).verdict.kind, "stopped");

  // A new project log: only a fresh search finds it.
  Write(LogPath("-home-dev-newer"), Fixture("claude_went.jsonl"));
  SetModified(LogPath(), 1749540000);
  SetModified(LogPath("-home-dev-newer"), 1749546000);
  EXPECT_EQ(stops_.Stopped(false, found_).verdict.kind, "stopped");
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "went");
}

TEST_F(StopsTest, VerdictIsReusedUntilTheLogChanges) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  SetModified(LogPath(), 1749545000);
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "stopped");
  // Same size and time: the cached verdict, although the text differs.
  std::string same = Fixture("claude_hit.jsonl");
  same.replace(same.find("usage limit reached"), 19, "usage limit REACHED");
  Write(LogPath(), same);
  SetModified(LogPath(), 1749545000);
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "stopped");
  Write(LogPath(), Fixture("claude_went.jsonl"));
  EXPECT_EQ(stops_.Stopped(true, found_).verdict.kind, "went");
}

TEST_F(StopsTest, OtherToolsHaveNoLog) {
  Write(LogPath(), Fixture("claude_hit.jsonl"));
  for (const agents::Tool* tool : {agents::Codex, static_cast<const agents::Tool*>(nullptr)}) {
    found_.tool = tool;
    StopAnswer got = stops_.Stopped(true, found_);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.verdict, Verdict{});
  }
  for (const agents::Tool* tool : agents::Tools()) {
    if (tool == agents::ClaudeCode) continue;
    found_.tool = tool;
    EXPECT_EQ(stops_.StoppedBy(found_), "") << tool->id;
  }
}

TEST(ReadVerdictTest, OnlyTheLastMiBIsRead) {
  const base::TempDir temp("qm-verdict");
  const fs::path dir = temp.path();
  const std::string hit = Fixture("claude_hit.jsonl");
  const std::string filler = std::string(200, 'x') + "\n";
  std::string big = hit;
  while (big.size() <= hit.size() + (1 << 20)) big += filler;
  const fs::path path = dir / "big.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(path, big));
  EXPECT_EQ(ReadVerdict("claude-code", base::PathText(path), agents::limits::Zone::Utc()), Verdict{});

  // The same hit within the last MiB, after a cut first line, with CR LF ends.
  std::string tail = big + "{\"cut\":" + "\r\n\r\n";
  std::string last = hit;
  for (size_t at = 0; (at = last.find('\n', at)) != std::string::npos; at += 2) last.replace(at, 1, "\r\n");
  ASSERT_TRUE(base::WriteFileAtomic(path, tail + last));
  EXPECT_EQ(ReadVerdict("claude-code", base::PathText(path), agents::limits::Zone::Utc()), (Verdict{"stopped", kHitAt}));
  EXPECT_EQ(ReadVerdict("claude-code", base::PathText(dir / "missing"), agents::limits::Zone::Utc()), Verdict{});
}

TEST(VerdictOfTest, CodexUsageAndLimits) {
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  };
  const int64_t at_full = 1749543600000;  // 08:20 UTC
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    Verdict want;
  } cases[] = {
      {"a window at 100 percent", lines_of(Fixture("codex_full.jsonl")), {"stopped", at_full}},
      {"full but with credits", lines_of(Fixture("codex_full_credits.jsonl")), {"went", at_full}},
      {"usage below 100", {lines_of(Fixture("codex_full.jsonl"))[1]}, {"went", at_full - 600000}},
      {"meta alone says nothing", {lines_of(Fixture("codex_full.jsonl"))[0]}, {}},
      {"a limit error after usage",
       {lines_of(Fixture("codex_full.jsonl"))[1],
        R"({"timestamp":"2025-06-10T08:30:00.000Z","type":"event_msg","payload":{"type":"error","codex_error_info":"usage_limit_exceeded","message":"You've hit your usage limit. Try again in 3 hours."}})"},
       {"stopped", at_full + 600000}},
      {"nothing", {"not json", "{}"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    EXPECT_EQ(VerdictOf("codex", views, agents::limits::Zone::Utc()), c.want) << c.name;
  }
}

TEST(VerdictOfTest, ClaudeLastWordDecides) {
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  };
  const auto went = lines_of(Fixture("claude_went.jsonl"));
  const std::string reset =
      R"({"type":"system","subtype":"informational","timestamp":"2025-06-10T10:00:30.000Z","content":"Usage limit reset for you"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    Verdict want;
  } cases[] = {
      {"hit last", lines_of(Fixture("claude_hit.jsonl")), {"stopped", kHitAt}},
      {"ok after the hit", went, {"went", kWentAt}},
      {"reset after the hit", {went[2], reset, went[3]}, {"went", 1749549630000}},
      {"user lines only", {went[0]}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    EXPECT_EQ(VerdictOf("claude-code", views, agents::limits::Zone::Utc()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::agents::resume
