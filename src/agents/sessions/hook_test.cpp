/*
 * Tests the hook code in three steps: events to states, the walk up to the agent, and the hook
 * file on disk. The event test is a plain table, the walk runs over a made-up process tree in a
 * temporary folder, and the file test writes twice for one pid and reads the second file back
 * through ParseHook, the engine's own reader. Each test builds its own data, so they can run in
 * any order.
 */
#include "agents/sessions/hook.h"

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "agents/sessions/engine.h"
#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

using testing::AddProc;
using testing::FakeProc;
using testing::TempDir;

// The rows also fix the order of precedence: a state word beats the input, and a "type" of
// agent-turn-complete beats hook_event_name. A name that isn't text, such as 7, reads as empty.
TEST(HookEvent, WordsAndEventsGiveStates) {
  struct Case {
    std::vector<std::string> words;
    const char* input;
    // Filled in field order: state, waiting_for, name.
    Event want;
  } cases[] = {
      {{"done"}, "{}", {"done", "", ""}},
      {{"hello", "waiting", "done"}, R"({"hook_event_name":"Stop"})", {"waiting", "", ""}},
      {{"ended"}, "{}", {"", "", ""}},  // not a word a person passes
      {{}, R"({"type":"agent-turn-complete","hook_event_name":"PreToolUse"})", {"done", "", "agent-turn-complete"}},
      {{}, R"({"hook_event_name":"UserPromptSubmit"})", {"working", "", "UserPromptSubmit"}},
      {{}, R"({"hook_event_name":"PreModelRequest"})", {"working", "", "PreModelRequest"}},
      {{}, R"({"hook_event_name":"PermissionRequest"})", {"waiting", "permission", "PermissionRequest"}},
      {{}, R"({"hook_event_name":"Stop"})", {"done", "", "Stop"}},
      {{}, R"({"hook_event_name":"Interrupt"})", {"idle", "", "Interrupt"}},
      {{}, R"({"hook_event_name":"SessionStart"})", {"idle", "", "SessionStart"}},
      {{}, R"({"hook_event_name":"SessionEnd"})", {"ended", "", "SessionEnd"}},
      {{}, R"({"hook_event_name":"StopFailure"})", {"error", "", "StopFailure"}},
      {{}, R"({"hook_event_name":"Later"})", {"", "", "Later"}},
      {{}, R"({"hook_event_name":7})", {"", "", ""}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})",
       {"waiting", "permission", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"worker_permission_prompt"})",
       {"waiting", "permission", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"elicitation_dialog"})",
       {"waiting", "question", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"elicitation_url_dialog"})",
       {"waiting", "question", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"agent_needs_input"})",
       {"waiting", "question", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":"agent_completed"})", {"done", "", "Notification"}},
      // A listed type wins over the message; an unlisted one says nothing.
      {{}, R"({"hook_event_name":"Notification","notification_type":"idle_prompt","message":"needs permission"})",
       {"", "", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","message":"Claude needs your Permission to use Bash"})",
       {"waiting", "permission", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","notification_type":3,"message":"permission"})",
       {"waiting", "permission", "Notification"}},
      {{}, R"({"hook_event_name":"Notification","message":"Claude is waiting for your input"})",
       {"", "", "Notification"}},
  };
  for (const Case& c : cases) {
    // Rows that differ only in their words print the same trace, as the two with "{}" do.
    SCOPED_TRACE(c.input);
    // The parse result is dereferenced unchecked, so every row needs valid JSON.
    const Event got = EventOf(c.words, *base::ParseJson(c.input));
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.waiting_for, c.want.waiting_for);
    EXPECT_EQ(got.name, c.want.name);
  }
}

TEST(HookParent, TheWalkFindsTheAgentAboveShellsAndTakesItsWrapper) {
  if (!testing::CanLink()) GTEST_SKIP() << "no symbolic links here";
  TempDir root;
  // 10 node (claude wrapper) > 20 claude > 30 sh > 40 sh > 50 the hook; 60 is alone.
  AddProc(root.path(), {.pid = 5, .ppid = 1, .name = "bash", .args = {"bash"}, .exe = "/bin/bash", .cwd = ""});
  // The executable is plain node, so the tool can only be recognised from the script path in its
  // arguments.
  AddProc(root.path(), {.pid = 10, .ppid = 5, .name = "node", .args = {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"},
                        .exe = "/usr/bin/node", .cwd = ""});
  AddProc(root.path(), {.pid = 20, .ppid = 10, .name = "claude", .args = {"claude"}, .exe = "/opt/claude/claude", .cwd = ""});
  // The shells match no tool. Below the agent they are stepped over, though each still uses up one
  // of the steps.
  AddProc(root.path(), {.pid = 30, .ppid = 20, .name = "sh", .args = {"sh", "-c", "hook"}, .exe = "/bin/sh", .cwd = ""});
  AddProc(root.path(), {.pid = 40, .ppid = 30, .name = "sh", .args = {"sh"}, .exe = "/bin/sh", .cwd = ""});
  AddProc(root.path(), {.pid = 60, .ppid = 1, .name = "sh", .args = {"sh"}, .exe = "/bin/sh", .cwd = ""});
  // At most 8 processes are looked at, the wrapper's too.
  for (int i = 0; i < 9; ++i) {
    // The first shell hangs under 20 and each later one under the shell before it, which makes a
    // chain from 108 down to 100.
    AddProc(root.path(), {.pid = 100 + i, .ppid = i == 0 ? 20 : 99 + i, .name = "sh", .args = {"sh"}, .exe = "/bin/sh", .cwd = ""});
  }
  const Probe probe = ProcProbe(root.str());
  struct Case {
    int from;
    // 0 means that no agent is expected, and then the tool must be null as well.
    int pid;
  } cases[] = {{40, 10}, {20, 10}, {60, 0}, {999, 0}, {106, 20}, {107, 0}};
  // From 40 the walk sees 40, 30, 20 and 10, then stops at the bash above, which gives 10. From
  // 106 it spends seven steps on shells and the eighth on 20, so the wrapper at 10 is not reached.
  // From 107 all eight go to shells. 999 has no entry, so the first read fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const ToolProcess got = ToolParent(root.str(), c.from, probe);
    EXPECT_EQ(got.pid, c.pid);
    // Tools are compared by address, as in ToolParent itself.
    EXPECT_EQ(got.tool, c.pid != 0 ? ClaudeCode : nullptr);
  }
}

TEST(HookFileTest, TheFileIsWrittenWholeAndReadBack) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "agent-hooks";
  HookFile f;
  f.at = 1700000000123;
  f.pid = 4242;
  f.start = 1699999000.5;
  f.state = "waiting";
  f.tool = "claude-code";
  f.waiting_for = "permission";
  f.transcript = "/home/u/.claude/projects/x/s.json";  // not a transcript
  // The folder doesn't exist yet, so this also covers its creation.
  ASSERT_TRUE(WriteHook(folder, f));
  auto text = base::ReadFile(folder / "4242.json");
  ASSERT_TRUE(text);
  // The empty event and session and the ".json" transcript leave no key behind, not even an empty
  // one.
  EXPECT_EQ(*text,
            R"({"at":1700000000123,"pid":4242,"start":1699999000.5,"state":"waiting","tool":"claude-code","waitingFor":"permission"})");
  // The pid is unchanged, so the second write must replace 4242.json, not add a file beside it.
  f.state = "done";
  f.waiting_for.clear();
  f.event = "Stop";
  f.session = "abc-1";
  f.transcript = "/home/u/.claude/projects/x/abc-1.jsonl";
  ASSERT_TRUE(WriteHook(folder, f));
  text = base::ReadFile(folder / "4242.json");
  ASSERT_TRUE(text);
  // The start time passed here is the one stored in the file.
  auto report = ParseHook(*text, Time{}, 1699999000.5);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, "done");
  EXPECT_EQ(report->session_id, "abc-1");
  EXPECT_EQ(report->transcript, "/home/u/.claude/projects/x/abc-1.jsonl");
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace quillmere::agents::sessions
