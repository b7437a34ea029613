/*
 * Runs the reader, folder discovery and the watcher against real files in a temporary home. Most
 * tests append log lines, call Tail and look at the store's JSON snapshot; the last one lets the
 * watcher notice the growth itself. Times are in milliseconds, while the reset times written into
 * limit and usage lines are in seconds.
 */
#include "agents/limits/reader.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/limits/testing.h"
#include "agents/limits/watcher.h"
#include "core/base/eventually_testing.h"
#include "core/base/path_text.h"
#include "core/base/wine.h"

namespace quillmere::agents::limits {
namespace {

using testing::Home;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMin = 60000, kHour = 3600000;

std::string Env(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

// Of the siblings, .claude-b counts for its projects folder and .claude_a for its account file.
// The empty .claude-old does not, nor does .codex-backup, which is a plain file.
TEST(Discover, OverridesOwnVariablesAndSiblings) {
  Home home;
  fs::create_directories(home.root / ".claude-old");
  fs::create_directories(home.root / ".claude-b" / "projects");
  fs::create_directories(home.root / ".claude_a");
  (void)base::WriteFileAtomic(home.root / ".claude_a" / ".claude.json", "{}");
  (void)base::WriteFileAtomic(home.root / ".codex-backup", "x");
  // Finds the platform's list separator by trying one, since a fixed ":" would also split Windows
  // drive letters.
  const std::string sep = SplitPathList("a;b").size() == 2 ? ";" : ":";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> claude, codex;
  };
  const std::string c = home.Claude(), x = home.Codex();
  // In order: no variables; a lone separator, which leaves Claude no folders; an override that is
  // cleaned and kept though it does not exist; the same folder twice, listed once; and the tools'
  // own variables, where CLAUDE_CONFIG_DIR moves its folder to the front and a missing CODEX_HOME
  // adds nothing.
  const Case cases[] = {
      {{}, {c, JoinPath(home.Path(), ".claude-b"), JoinPath(home.Path(), ".claude_a")}, {x}},
      {{{"QUILLMERE_CLAUDE_DIRS", sep}}, {}, {x}},
      {{{"QUILLMERE_CODEX_DIRS", "/no/such/./dir/"}}, {c, JoinPath(home.Path(), ".claude-b"), JoinPath(home.Path(), ".claude_a")},
       {CleanPath("/no/such/dir")}},
      {{{"QUILLMERE_CLAUDE_DIRS", c + sep + c + "/"}}, {c}, {x}},
      {{{"CLAUDE_CONFIG_DIR", JoinPath(home.Path(), ".claude-b")}, {"CODEX_HOME", "/missing"}},
       {JoinPath(home.Path(), ".claude-b"), c, JoinPath(home.Path(), ".claude_a")},
       {x}},
  };
  for (const auto& cs : cases) {
    const Folders f = Discover(home.Path(), [&](const std::string& n) { return Env(cs.env, n); });
    EXPECT_EQ(f.claude, cs.claude);
    EXPECT_EQ(f.codex, cs.codex);
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store asks now_ for the time, so a test moves the clock by adding to it.
    store_ = Store::Open("", "PC", [this] { return now_.load(); });
    home_.ClaudeAccount("u1", "a@example.com");
    home_.CodexAuth("user-1", "acct-1");
  }
  Folders Both() const { return Folders{{home_.Claude()}, {home_.Codex()}}; }

  Home home_;
  std::atomic<int64_t> now_{1750000000000};
  // Declared after now_ and so destroyed before it, as its clock reads now_.
  std::unique_ptr<Store> store_;
};

TEST_F(ReaderTest, TheFirstStartReadsRecentCodexLogsWholeAndFollowsTranscriptsFromTheirEnd) {
  // Both logs hold entries one hour old, yet only the Codex one may have an effect on a first
  // start.
  const int64_t t = now_ - kHour;
  Home::Append(home_.Rollout(), testing::CodexMeta("user-1", "acct-1") + testing::CodexUsage(t, 42, (now_ + kHour) / 1000));
  Home::Append(home_.Transcript(), testing::ClaudeUser(t) + testing::ClaudeLimit(t + 1000, (now_ + kHour) / 1000));
  Reader r(*store_, home_.Path(), Both());
  r.Start(now_);
  auto snap = base::ParseJson(store_->Snapshot()).value();
  ASSERT_EQ(snap["accounts"].size(), 2u);
  EXPECT_EQ(snap["tools"][0]["state"], "ok");
  // The Codex account's window came from the log read whole; the transcript's old limit did not count.
  EXPECT_TRUE(snap["hits"].empty());
  const auto codex_id = AccountID(kCodex, "user-1/acct-1");
  bool found = false;
  for (const auto& a : snap["accounts"]) {
    if (a["id"] == codex_id) {
      found = true;
      EXPECT_EQ(a["windows"][0]["percent"], 42);
      EXPECT_EQ(a["plan"], "Pro");
    }
  }
  EXPECT_TRUE(found);
  // A line without its line feed waits; once it ends, it is read. (The
  // account was first seen signed in at the start.)
  now_ += 30 * kMin;
  const std::string limit = testing::ClaudeUser(now_ - 2000) + testing::ClaudeLimit(now_ - 1000, (now_ + kHour) / 1000);
  // Holds back the last 40 bytes, line feed included. The user line before it is complete and is
  // consumed; the limit line stays pending.
  Home::Append(home_.Transcript(), limit.substr(0, limit.size() - 40));
  r.Tail(base::PathText(home_.Transcript()));
  EXPECT_TRUE(base::ParseJson(store_->Snapshot()).value()["hits"].empty());
  Home::Append(home_.Transcript(), limit.substr(limit.size() - 40));
  // Reads the limit line again from its start, now whole, and so yields exactly one hit.
  r.Tail(base::PathText(home_.Transcript()));
  snap = base::ParseJson(store_->Snapshot()).value();
  ASSERT_EQ(snap["hits"].size(), 1u);
  EXPECT_EQ(snap["hits"][0]["window"], "five_hour");
  EXPECT_NE(r.CostLine().find("parsed"), std::string::npos);
  // The call before has reset the counts.
  EXPECT_EQ(r.CostLine(), "0 log(s), 0 line(s), 0 parsed, 0.0 MB in 0s");
}

TEST_F(ReaderTest, LongLinesCutFilesAndAccountState) {
  Reader r(*store_, home_.Path(), Both());
  r.Start(now_);
  // A 300 KiB transcript line is consumed, not handed on; a Codex one with a session start is.
  const std::string big(300 * 1024, 'x');
  // 300 * 1024 is 307200 bytes, more than the 262144 of kLineBuffer.
  Home::Append(home_.Transcript(), R"({"type":"user","pad":")" + big + "\"}\n");
  r.Tail(base::PathText(home_.Transcript()));
  // The offset reaches the end of the file, so the dropped line was counted in full with its line
  // feed.
  EXPECT_EQ(r.Record(base::PathText(home_.Transcript()))->off, int64_t(fs::file_size(home_.Transcript())));
  // The type stands within the first 256 characters and the line is under 4 MiB, so it is kept and
  // parsed.
  Home::Append(home_.Rollout(), R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"creator_user_id":"user-1","creator_account_id":"acct-1","pad":")" + big + "\"}}\n");
  r.Tail(base::PathText(home_.Rollout()));
  EXPECT_EQ(r.Record(base::PathText(home_.Rollout()))->user, "user-1");
  // A cut file is read again from its start, with its line state cleared.
  fs::resize_file(home_.Rollout(), 0);
  Home::Append(home_.Rollout(), testing::CodexUsage(now_ - kMin, 10, (now_ + kHour) / 1000));
  r.Tail(base::PathText(home_.Rollout()));
  // The new file is far shorter than the old offset, which resets the record. Its single usage
  // line names no user, so the field stays empty.
  EXPECT_EQ(r.Record(base::PathText(home_.Rollout()))->user, "");
  // Files that are not logs are never followed.
  EXPECT_FALSE(r.Owner(base::PathText(home_.root / ".claude" / "projects" / "x.json")));
  // The ending fits, but a Codex log's name must also start with "rollout-".
  EXPECT_FALSE(r.Owner(base::PathText(home_.root / ".codex" / "sessions" / "other.jsonl")));
  // An unreadable account file makes the tool "unreadable" with the path from ~.
  fs::remove(home_.root / ".claude.json");
  // A directory in the file's place exists but cannot be read as an account. Simply removing the
  // file would count as signed out, not as a failure.
  fs::create_directories(home_.root / ".claude.json");
  r.ReadAccounts(true);
  auto snap = base::ParseJson(store_->Snapshot()).value();
  EXPECT_EQ(snap["tools"][0]["state"], "unreadable");
  EXPECT_EQ(snap["tools"][0]["message"], "Can't read " + JoinPath("~", ".claude.json") + " right now.");
  // A second reader on the same store, with no folders, overwrites the tool state.
  Reader none(*store_, home_.Path(), Folders{});
  none.ReadAccounts(false);
  EXPECT_EQ(base::ParseJson(store_->Snapshot()).value()["tools"][0]["state"], "none");
}

TEST_F(ReaderTest, RepliesPairWithTheirRequestAndReachTheStoreOnce) {
  Reader r(*store_, home_.Path(), Both());
  r.Start(now_);
  now_ += 30 * kMin;
  // Lies 20 minutes after Start, so the hit falls in the time the account is known to be signed
  // in.
  const int64_t hit_at = now_ - 10 * kMin;
  Home::Append(home_.Transcript(), testing::ClaudeReply(hit_at - kMin, "m0", "claude-opus-4-1") +
                                       testing::ClaudeLimit(hit_at, (now_ + kHour) / 1000));
  r.Tail(base::PathText(home_.Transcript()));
  auto snap = base::ParseJson(store_->Snapshot()).value();
  ASSERT_EQ(snap["hits"].size(), 1u);
  EXPECT_FALSE(snap["hits"][0].contains("over"));  // the reply came before any request: not paired
  // Two reply lines belong to one request; the second has the same send time and model and is not
  // told again.
  Home::Append(home_.Transcript(), testing::ClaudeUser(hit_at + 5000) +
                                       testing::ClaudeReply(hit_at + 6000, "m1", "claude-opus-4-1") +
                                       testing::ClaudeReply(hit_at + 7000, "m1", "claude-opus-4-1"));
  r.Tail(base::PathText(home_.Transcript()));
  snap = base::ParseJson(store_->Snapshot()).value();
  // The limit is over from the moment the request was sent, not from the reply one second later.
  EXPECT_EQ(snap["hits"][0]["over"], hit_at + 5000);
}

TEST_F(ReaderTest, TheWatcherReadsALogWhenItGrows) {
  auto st = Store::Open("", "PC");
  // Names both folders outright, so nothing outside the temporary home is watched.
  Watcher w(*st, home_.Path(), [&](const std::string& n) {
    if (n == "QUILLMERE_CLAUDE_DIRS") return home_.Claude();
    if (n == "QUILLMERE_CODEX_DIRS") return home_.Codex();
    return std::string();
  });
  w.times.batch = 20ms;
  w.times.rescan = 50ms;  // only while a root cannot be followed
  std::mutex mu;
  std::vector<Alert> seen;
  int told = 0;
  // May be called from another thread than the test's, hence the lock around told and seen.
  w.on_change = [&](const std::vector<Alert>& alerts) {
    std::lock_guard lock(mu);
    ++told;
    seen.insert(seen.end(), alerts.begin(), alerts.end());
  };
  w.Start();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, 1);  // the first read tells, even with nothing new
  }
  const int64_t now = st->Now();
  // Only the first append carries text; the others add nothing to the log.
  for (int i = 0; i < 50; ++i) Home::Append(home_.Rollout(), i == 0 ? testing::CodexMeta("user-1", "acct-1") : "");
  // 100 percent used is what makes this a hit.
  Home::Append(home_.Rollout(), testing::CodexUsage(now - 1000, 100, now / 1000 + 3600));
  base::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty();
      },
      5s);
  // Stop comes before mu is taken, since on_change needs it too, and before mu and seen are
  // destroyed, which happens ahead of w. The second call checks that stopping twice does no harm.
  w.Stop();
  w.Stop();
  std::lock_guard lock(mu);
  if (seen.empty() && base::UnderWine()) GTEST_SKIP() << "wine gave no word of the change";
  // The one usage line must give one alert, however many change notices came in.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "hit");
  EXPECT_EQ(seen[0].account.id, AccountID(kCodex, "user-1/acct-1"));
}

}  // namespace
}  // namespace quillmere::agents::limits
