// Asking fake agent programs (scripts made here) as the prober does, and the
// prober's plan over a fake clock.

#include "agents/limits/prober.h"

#include <gtest/gtest.h>

#include "agents/limits/programs.h"
#include "agents/limits/testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Home;

// Each case writes a small shell script and runs it through the real AskClaude or AskCodex, so
// pipes, environment and line parsing are all exercised. The last part checks that a timeout also
// ends processes the script started itself.
TEST(Ask, FakeProgramsAnswerFailOrStaySilent) {
  Home home;
  const fs::path bin = home.root / "bin";
  const fs::path scratch = home.root / "scratch";
  fs::create_directories(scratch);
  AskEnv env{home.Path(), "/usr/bin:/bin", "tester", {"EXTRA=1"}};
  // At 2 MiB this is over the 1048576-byte limit Converse puts on one line. The padded line must
  // be dropped whole while the real answer on the next line is still found.
  const std::string pad(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool codex;
    const char* error;  // "" for success
    const char* result_has;
  };
  // Claude scripts read one line because AskClaude sends one request; codex scripts read three.
  // The ids matter: "zz" is not the request's "qm1", so that script counts as ending without an
  // answer, and in codex-ok both id 1 and the string "2" must be passed over before the number 2
  // is taken. claude-crash dies before reading anything and must still give the plain no-answer
  // error.
  const Case cases[] = {
      {"claude-ok", "read l\necho '{\"type\":\"system\"}'\necho '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"qm1\",\"response\":{\"rate_limits_available\":true,\"rate_limits\":{\"five_hour\":null}}}}'\n",
       false, "", "five_hour"},
      {"claude-other-id", "read l\necho '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"zz\"}}'\n",
       false, "it ended without answering", ""},
      {"claude-no-numbers", "read l\necho '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"qm1\",\"response\":{\"rate_limits_available\":false}}}'\n",
       false, "", ""},
      {"claude-error", "read l\necho '{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"qm1\"}}'\n",
       false, "it answered with an error", ""},
      {"claude-crash", "kill -SEGV $$\n", false, "it ended without answering", ""},
      {"claude-long-line", "read l\nprintf '%s\\n' \"" + pad + "\"\necho '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"qm1\",\"response\":{\"rate_limits_available\":true,\"rate_limits\":{\"a\":1}}}}'\n",
       false, "", "\"a\""},
      {"claude-env", "read l\necho \"{\\\"type\\\":\\\"control_response\\\",\\\"response\\\":{\\\"subtype\\\":\\\"success\\\",\\\"request_id\\\":\\\"qm1\\\",\\\"response\\\":{\\\"rate_limits_available\\\":true,\\\"rate_limits\\\":{\\\"env\\\":\\\"$HOME|$USER|$EXTRA|$TERM|${CLAUDE_CONFIG_DIR:-none}|$(pwd)\\\"}}}}\"\n",
       false, "", "|tester|1|dumb|none|"},
      {"codex-ok", "read a; read b; read c\necho '{\"id\":1,\"result\":{}}'\necho '{\"id\":\"2\",\"result\":{}}'\necho '{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{}}}}'\n",
       true, "", "primary"},
      {"codex-error", "read a; read b; read c\necho '{\"id\":2,\"error\":{\"code\":1}}'\n", true,
       "it answered with an error", ""},
  };
  for (const auto& c : cases) {
    const std::string program = testing::Script(bin, c.name, c.body);
    // The claude folder passed here equals HOME plus .claude, so CLAUDE_CONFIG_DIR is left unset;
    // the claude-env case sees that as "none".
    auto r = c.codex ? AskCodex(base::Context::Background().WithTimeout(5s), home.Codex(), "1.0", program, env)
                     : AskClaude(base::Context::Background().WithTimeout(5s), JoinPath(home.Path(), ".claude"),
                                 base::PathText(scratch), program, env);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_NE(r->find(c.result_has), std::string::npos) << c.name << ": " << *r;
      // Searching for an empty string succeeds in any text, so the check above proves nothing for
      // claude-no-numbers; the result itself has to be empty.
      if (std::string(c.result_has).empty()) {
        EXPECT_TRUE(r->empty()) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // A silent program ends at the time limit, with its children.
  const fs::path child_pid = home.root / "child.pid";
  // The script leaves a sleep in the background, records its pid and waits. Ending only the shell
  // would leave that sleep running, which is what the end of this test looks for.
  const std::string silent =
      testing::Script(bin, "silent", "sleep 600 &\necho $! > " + base::PathText(child_pid) + "\nwait\n");
  const auto began = std::chrono::steady_clock::now();
  auto r = AskClaude(base::Context::Background().WithTimeout(300ms), home.Claude(), base::PathText(scratch), silent, env);
  ASSERT_FALSE(r);
  // The deadline must be reported, not "it ended without answering", although the program is
  // killed and its output then ends too.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  const int pid = std::stoi(base::ReadFile(child_pid).value());
  // Signal 0 delivers nothing and only tells whether the pid exists. A killed process can stay
  // visible until it is reaped, hence the polling.
  base::Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2));
  EXPECT_NE(::kill(pid, 0), 0) << "the program's child still runs";
}

TEST(Programs, TheSearchOrder) {
  Home home;
  const fs::path a = home.root / "a", b = home.root / "b";
  testing::Script(b, "claude", "");
  testing::Script(a, "claude", "");
  fs::create_directories(home.root / "c" / "codex");  // a folder is no program
  // PATH reads relative/dir, c, a, b, a. Both a and b hold a claude, so the expected a/claude
  // shows that PATH order decides; the second a must not be listed twice.
  std::map<std::string, std::string> env{{"PATH", "relative/dir:" + base::PathText(home.root / "c") + ":" + base::PathText(a) + ":" +
                                                      base::PathText(b) + ":" + base::PathText(a)}};
  const Getenv getenv = [&](const std::string& n) { return env.contains(n) ? env[n] : ""; };
  EXPECT_EQ(FindProgram("claude-code", home.Path(), getenv), base::PathText(a / "claude"));
  EXPECT_EQ(FindProgram("codex", home.Path(), getenv), "");
  auto dirs = ProgramDirs(home.Path(), getenv);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), base::PathText(a)), 1);
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), "relative/dir"), dirs.end());
  // An explicit program path is returned as given, even though nothing exists there.
  env["QUILLMERE_CLAUDE_BIN"] = "/no/such/claude";
  EXPECT_EQ(FindProgram("claude-code", home.Path(), getenv), "/no/such/claude");
  // Setting the folders variable turns the search off, so codex stays unfound although a runnable
  // one is now in a, which is on PATH.
  env["QUILLMERE_CODEX_DIRS"] = "/x";
  testing::Script(a, "codex", "");
  EXPECT_EQ(FindProgram("codex", home.Path(), getenv), "");
  // Compared as text, v9 would come before v18 and v20; the numeric comparison puts it last.
  std::vector<std::string> v{"v9.11.2", "v18.20.4", "v20.11.1"};
  NewestFirst(v, [](const std::string& s) { return s; });
  EXPECT_EQ(v, (std::vector<std::string>{"v20.11.1", "v18.20.4", "v9.11.2"}));
  EXPECT_EQ(ExtensionVersion("/h/.vscode/extensions/openai.chatgpt-0.4.12-win32-x64/bin/windows-x86_64/codex.exe"),
            "0.4.12");
}

TEST(Prober, ThePlanAsksAtOnceEveryFiveMinutesWhileWatchedAndNeverWithinAMinute) {
  Home home;
  home.CodexAuth("user-1", "acct-1");
  // Atomic because the asker reads the clock from its own task while the test moves it forward.
  std::atomic<int64_t> now{1750000000000};
  auto st = Store::Open("", "PC", [&] { return now.load(); });
  st->SetCodexAccount(home.Codex(), ParseCodexAuth(base::ReadFile(home.root / ".codex" / "auth.json").value()).value());
  const std::string codex = testing::FakeCodex(home.root / "bin", 12);
  // Codex is pinned to the fake program. A non-empty claude folders variable makes FindProgram
  // return "", which is why tools[0] later reports "none".
  std::map<std::string, std::string> env{{"QUILLMERE_CODEX_BIN", codex}, {"QUILLMERE_CLAUDE_DIRS", "/none"}};
  Asker a(*st, home.Path(), [&](const std::string& n) { return env.contains(n) ? env[n] : ""; });
  a.clock = [&] { return now.load(); };
  a.folders = [&] { return Folders{{}, {home.Codex()}}; };
  int settled = 0;
  a.settle = [&] { ++settled; };
  a.Watchers(1);
  a.Refresh();
  // Refresh comes before Start, so the folder is already planned for this very moment and the
  // snapshot shows asking as true, with no round able to clear either one first.
  EXPECT_EQ(a.DueOf(home.Codex()), now.load());
  EXPECT_EQ(base::ParseJson(st->Snapshot()).value()["asking"], true);
  a.Start();
  base::Eventually([&] { return st->Asked("codex") != 0; }, std::chrono::seconds(5));
  EXPECT_EQ(st->Asked("codex"), now.load());
  const auto snap = base::ParseJson(st->Snapshot()).value();
  EXPECT_EQ(snap["accounts"][0]["windows"][0]["percent"], 12);
  EXPECT_EQ(snap["tools"][1]["ask"], "on");
  EXPECT_EQ(snap["tools"][0]["ask"], "none");
  // A refresh 30 s later does not ask again; 5 minutes later the watched folder is due.
  now += 30000;
  a.Refresh();
  // Only 30 s have passed since the answer, less than the minute between asks, so even a forced
  // refresh leaves the folder not due.
  EXPECT_EQ(a.DueOf(home.Codex()), 0);
  now += 5 * 60000;
  a.Wake();
  const int64_t due = a.DueOf(home.Codex());
  // 330 s have now passed since the last answer. The running asker may finish a round before DueOf
  // is read, so both outcomes are accepted.
  EXPECT_TRUE(due == 0 || due == now.load());  // may already be asked
  a.Stop();
  // The map is changed after Stop because the first asker's getenv reads this same map by
  // reference.
  env["QUILLMERE_LIMITS_ASK"] = "0";
  Asker off(*st, home.Path(), [&](const std::string& n) { return env.contains(n) ? env[n] : ""; });
  off.clock = [&] { return now.load(); };
  off.folders = [&] { return Folders{{}, {home.Codex()}}; };
  off.Refresh();
  EXPECT_EQ(off.DueOf(home.Codex()), 0);
  EXPECT_EQ(base::ParseJson(st->Snapshot()).value()["tools"][1]["ask"], "off");
}

}  // namespace
}  // namespace quillmere::agents::limits
