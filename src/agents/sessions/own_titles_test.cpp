/*
 * Checks how a session's own titles are parsed, followed as files grow, and cleared of shared
 * ones. It moves from the parsers through a single TitleTail to OwnTitles::Of with a real Watcher,
 * using files in a temporary folder, and ends with WithoutShared on a list in memory. In the file
 * tests the order of writes and reads matters, because a tail remembers how far it has read.
 */
#include "agents/sessions/own_titles.h"

#include <gtest/gtest.h>

#include "agents/activity/watcher.h"
#include "agents/fixture_testing.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// The title is pasted in unescaped, so it can't hold a quote or a backslash. There is no space
// after the colons because LastAITitle searches for that exact text.
std::string AILine(const std::string& title) { return R"({"type":"ai-title","aiTitle":")" + title + "\"}\n"; }

// Adds to the same file, so a tail goes on instead of starting over. Binary mode keeps a newline
// one byte long on Windows too, and the stream is closed on return, before the next read.
void Append(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(OwnTitlesTest, StatusAndHookFiles) {
  // Rows with a start of 0 skip the process check and test parsing alone. A field of the wrong
  // type only empties that field, while a repeated key, trailing text or invalid UTF-8 rejects the
  // whole file.
  struct Case {
    const char* name;
    std::string bytes;
    double start;
    std::optional<OwnStatus> want;
  } statuses[] = {
      {"name and ids", R"({"name":" Fix login ","sessionId":"s1","cwd":"/w","startedAt":100000})", 150,
       OwnStatus{"Fix login", "s1", "/w"}},
      {"derived name", R"({"name":"x","nameSource":"derived","sessionId":"s1"})", 0, OwnStatus{"", "s1", ""}},
      {"another process's file", R"({"name":"x","sessionId":"s1","startedAt":100000})", 221, std::nullopt},
      {"name of another type", R"({"name":5,"sessionId":"s1"})", 0, OwnStatus{"", "s1", ""}},
      {"a key twice", R"({"name":"a","name":"b"})", 0, std::nullopt},
      {"text after the object", R"({"name":"a"} x)", 0, std::nullopt},
      {"not UTF-8", "{\"name\":\"\xff\"}", 0, std::nullopt},
  };
  for (const Case& c : statuses) {
    auto got = ParseOwnStatus(c.bytes, c.start);
    // This has to be an assertion that stops the test, as the lines below read both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name) << c.name;
    EXPECT_EQ(got->session_id, c.want->session_id) << c.name;
    EXPECT_EQ(got->cwd, c.want->cwd) << c.name;
  }
  // Half a second apart is within the allowed 2 seconds; the 3 seconds in the last check are not.
  auto hook = ParseOwnHook(R"({"session":"s2","transcript":"/t.jsonl","start":100.5})", 101);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->session, "s2");
  EXPECT_EQ(hook->transcript, "/t.jsonl");
  EXPECT_FALSE(ParseOwnHook(R"({"session":"s2","start":100})", 103));
}

TEST(OwnTitlesTest, LastAITitle) {
  // Read from the end, the last title is blank after trimming and the one before it has a space
  // after the colon, so "second" is the first to count.
  const std::string lines = AILine("first") + R"({"type":"user","text":"x"})" "\n" + AILine("second") +
                            R"({"type": "ai-title","aiTitle":"spaced"})" "\n" + AILine("\u200B ");
  EXPECT_EQ(LastAITitle(lines, true), "second");  // the newest that counts; the spaced one is never decoded
  EXPECT_EQ(LastAITitle(AILine("cut") + "\n", false), "");  // the first piece began before these bytes
  EXPECT_EQ(LastAITitle("tail\n" + AILine("kept"), false), "kept");
  EXPECT_EQ(LastAITitle(R"({"type":"ai-title","aiTitle":1})" "\n", true), "");
}

TEST(OwnTitlesTest, TailReadsFromTheEndAndFollows) {
  TempDir dir;
  const fs::path t = dir.path() / "t.jsonl";
  // Exactly the first look's size: read from the start.
  std::string head = AILine("early");
  // The 1 leaves room for the newline written after the filler.
  const std::string filler(TitleTail::kFirstLook - head.size() - 1, 'x');
  WriteText(t, head + filler + "\n");
  TitleTail tail(base::PathText(t));
  EXPECT_EQ(tail.Read(), "early");
  // A line without its newline waits; later titles replace; none keeps the last.
  Append(t, R"({"type":"ai-title","aiTitle":"later"})");
  EXPECT_EQ(tail.Read(), "early");
  Append(t, "\n");
  EXPECT_EQ(tail.Read(), "later");
  Append(t, "{\"type\":\"user\"}\n");
  EXPECT_EQ(tail.Read(), "later");

  // One byte more than the first look: the first (partial) line is dropped.
  const fs::path big = dir.path() / "big.jsonl";
  WriteText(big, "x" + head + filler + "\n");
  TitleTail big_tail(base::PathText(big));
  // Reading starts at byte 1, just past the x, so the buffer does hold the whole "early" line. It
  // is dropped all the same, because the tail can't know that a line starts there.
  EXPECT_EQ(big_tail.Read(), "");

  // A replaced file starts again; a vanished one clears the title.
  WriteText(dir.path() / "new.jsonl", AILine("replaced"));
  fs::rename(dir.path() / "new.jsonl", t);
  // The new file is also far shorter than the old offset, so without a fresh start nothing would
  // be read.
  EXPECT_EQ(tail.Read(), "replaced");
  fs::remove(t);
  EXPECT_EQ(tail.Read(), "");
}

TEST(OwnTitlesTest, OfStatusNameAndTranscriptTitle) {
  TempDir dir;
  const fs::path claude = dir.path() / ".claude";
  const fs::path sessions = claude / "sessions", hooks = dir.path() / "agent-hooks";
  agents::activity::Watcher watcher(base::PathText(claude), "");
  Found f;
  // The pid names both files, 41.json, and the start of 1000 seconds agrees with the startedAt of
  // 1000000 milliseconds below.
  f.pid = 41;
  f.start = 1000;
  f.tool = ClaudeCode;
  f.dir = "/home/ana/shop";
  f.app_pid = 7;
  OwnTitles own;
  EXPECT_TRUE(own.Of(sessions, hooks, &watcher, f).empty());

  // The status file's name, and the hook's session id finds the transcript.
  WriteText(sessions / "41.json", R"({"name":"Zed work","startedAt":1000000,"cwd":"/home/ana/shop"})");
  WriteText(hooks / "41.json", R"({"session":"abc","start":1000})");
  // The watcher finds this file by the project folder made from the session's directory and by the
  // hook's session id, abc.
  const fs::path transcript = claude / "projects" / base::PathFromText(agents::activity::ProjectFolder("/home/ana/shop")) / "abc.jsonl";
  WriteText(transcript, AILine(" Add cart ") + AILine("Zed work"));
  // The newest ai title equals the name in the status file, so the two become one.
  EXPECT_EQ(own.Of(sessions, hooks, &watcher, f), (std::vector<std::string>{"Zed work"}));
  Append(transcript, AILine("Add cart"));
  // Now they differ, and the result is in byte order, not in the order of the sources.
  EXPECT_EQ(own.Of(sessions, hooks, &watcher, f), (std::vector<std::string>{"Add cart", "Zed work"}));
  EXPECT_EQ(own.Size(), 1u);

  // Without any id the hook's transcript path is used.
  WriteText(hooks / "41.json", R"({"transcript":)" + base::JsonString(base::PathText(transcript)) + "}");
  EXPECT_EQ(own.Of(sessions, hooks, &watcher, f), (std::vector<std::string>{"Add cart", "Zed work"}));

  // Codex, background and WSL sessions have none; their tails go.
  for (auto edit : std::vector<std::function<void(Found&)>>{[](Found& x) { x.tool = Codex; },
                                                             [](Found& x) { x.background = true; },
                                                             [](Found& x) { x.distro = "Ubuntu"; }}) {
    // Working on a copy of f means that each edit tests one reason for refusal by itself.
    Found g = f;
    edit(g);
    EXPECT_TRUE(own.Of(sessions, hooks, &watcher, g).empty());
  }
  EXPECT_EQ(own.Size(), 0u);
  // An oversized status file counts as absent.
  WriteText(sessions / "41.json", R"({"name":")" + std::string(70000, 'a') + "\"}");
  // The empty hook gives neither an id nor a path, so no ai title can fill in for the missing
  // name.
  WriteText(hooks / "41.json", "{}");
  EXPECT_TRUE(own.Of(sessions, hooks, &watcher, f).empty());
  // Only checks that a null watcher is accepted.
  own.Of(sessions, hooks, nullptr, f);
  own.Keep({});
  EXPECT_EQ(own.Size(), 0u);
}

TEST(OwnTitlesTest, WithoutShared) {
  auto session = [](int pid, int app, const Tool* tool, std::vector<std::string> titles) {
    Found f;
    f.pid = pid;
    f.app_pid = app;
    f.tool = tool;
    f.own_titles = std::move(titles);
    return f;
  };
  // App 9 holds sessions 1, 2 and 6. "Shared" and "Shared " have the same key, so both lose it,
  // and the Codex session without titles doesn't blind the Claude Code ones. In app 8 session 4
  // has no title, which costs session 3 its own. Session 5 has no app, so it neither claims nor
  // loses.
  const std::vector<Found> in = {
      session(1, 9, ClaudeCode, {"Shared", "Mine"}),
      session(2, 9, ClaudeCode, {"Cafe\u0301", "Shared "}),
      session(3, 8, ClaudeCode, {"Alone"}),
      session(4, 8, ClaudeCode, {}),
      session(5, 0, ClaudeCode, {"Shared"}),
      session(6, 9, Codex, {}),
  };
  const std::vector<Found> out = WithoutShared(in);
  EXPECT_EQ(out[0].own_titles, (std::vector<std::string>{"Mine"}));
  EXPECT_EQ(out[1].own_titles, (std::vector<std::string>{"Cafe\u0301"}));
  EXPECT_TRUE(out[2].own_titles.empty());  // another of its tool in its app has none
  EXPECT_EQ(out[4].own_titles, (std::vector<std::string>{"Shared"}));  // no app
  EXPECT_EQ(in[0].own_titles.size(), 2u);  // the input is not changed
}

}  // namespace
}  // namespace quillmere::agents::sessions
