/*
 * Drives RunGuard and AgentHook in-process with string streams, a temporary data folder and no
 * host listening, so every question falls through to the configured fallback. Guard saves the
 * settings, Event builds a Bash call, and Run feeds it in and picks the decision out of the
 * printed JSON. The settings must be saved before a run, because RunGuard loads them from the
 * folder each time.
 */
#include "cmd/quillmere-host/agent_hook.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/guard/env.h"
#include "agents/guard/guard.h"
#include "agents/guard/settings.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

class AgentHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root / "data";
    project = root / "proj";
    fs::create_directories(project / ".git");
  }
  // The fallback is what makes the result visible without a host: "deny" prints deny, and
  // "computer" prints ask for claude-code but nothing for codex.
  void Guard(bool on, const std::string& fallback = "deny") {
    agents::guard::Settings s = agents::guard::Settings::Load(dir);
    s.on = on;
    s.fallback = fallback;
    ASSERT_TRUE(s.Save(dir));
  }
  std::string Event(const std::string& command) {
    base::Json e = {{"cwd", base::PathText(project)}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
    return base::WriteJson(e);
  }
  // What the hook prints: the decision and reason, or "" for nothing.
  std::string Run(const std::string& input, const std::string& agent = "claude-code") {
    std::istringstream in(input);
    std::ostringstream out, err;
    // Even a denial must exit with 0; the decision travels in the printed JSON.
    EXPECT_EQ(RunGuard(dir, agent, in, out, err), 0);
    if (out.str().empty()) return "";
    // Output that doesn't parse comes back with a "<bad>" prefix, so it matches no expected
    // decision and the failure message shows the text.
    auto j = base::ParseJson(out.str());
    if (!j) return "<bad> " + out.str();
    return (*j)["hookSpecificOutput"]["permissionDecision"].get<std::string>();
  }
  base::TempDir temp{"qm-agent-hook"};
  fs::path root = temp.path(), project;
  fs::path dir;
};

TEST_F(AgentHookTest, JudgesAndFallsBackWithoutADesk) {
  Guard(false);
  EXPECT_EQ(Run(Event("rm -rf /etc/qm-x")), "");
  // With the guard off, even input that can't be decoded must pass in silence.
  EXPECT_EQ(Run("not json"), "");
  Guard(true);
  EXPECT_EQ(Run(Event("ls")), "");                   // clearly safe: nothing asked
  EXPECT_EQ(Run(Event("rm -rf /etc/qm-x")), "deny");  // no desk: the "deny" fallback
  EXPECT_EQ(Run("not json"), "deny");                 // unreadable: asked about as "unknown"
  Guard(true, "computer");
  EXPECT_EQ(Run(Event("rm -rf /etc/qm-x")), "ask");
  EXPECT_EQ(Run(Event("rm -rf /etc/qm-x"), "codex"), "");  // Codex asks on its own
}

// Input the hook cannot judge, whatever its depth or size, is asked about as
// "unknown"; with no desk to ask, the fallback's answer is printed.
TEST_F(AgentHookTest, DeepHugeAndMalformedEventsAreAskedAboutAndNeverCrash) {
  // nested(2, "[", "]") gives "[[]]". With the object opener the innermost member has no value, so
  // that case is malformed as well as deep.
  auto nested = [](size_t levels, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  // Pastes the input in as raw text rather than through a JSON writer, which could not produce the
  // broken cases below.
  auto event = [this](const std::string& input, const std::string& extra = "") {
    return "{\"cwd\":" + base::JsonString(base::PathText(project)) + ",\"tool_name\":\"Bash\",\"tool_input\":" + input +
           extra + "}";
  };
  // The cases fail at different points: some don't parse, one parses to a list instead of an
  // object, one has no tool, one has a tool of the wrong type, and the last exceeds the read
  // limit, with 65 << 20 bytes of command against 64 << 20.
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"tool input 50000 deep", event(nested(50000, "{\"a\":", "}"))},
      {"a list 100000 deep in another member", event("{\"command\":\"ls\"}", ",\"x\":" + nested(100000, "[", "]"))},
      {"an unclosed list 100000 deep", event(std::string(100000, '['))},
      {"the event itself 20000 deep", nested(20000, "[", "]")},
      {"not UTF-8", event("{\"command\":\"ls \xff\xfe\"}")},
      {"cut short", event("{\"command\":\"rm -rf /etc/qm-x\"").substr(0, 60)},
      {"no tool", "{\"cwd\":\"/\"}"},
      {"a tool name of the wrong type", "{\"tool_name\":[1],\"tool_input\":{}}"},
      {"an event larger than the hook reads", event("{\"command\":\"" + std::string(65 << 20, 'a') + "\"}")},
  };
  Guard(true);
  for (const auto& c : cases) EXPECT_EQ(Run(c.input), "deny") << c.what;
  // The second pass changes nothing but the fallback, which shows that the answers come from it
  // and not from a fixed reply to bad input.
  Guard(true, "computer");
  for (const auto& c : cases) EXPECT_EQ(Run(c.input), "ask") << c.what;
}

TEST_F(AgentHookTest, AStepAllowedForGoodIsAllowedAtOnce) {
  Guard(true);
  // The environment is built with the same calls RunGuard uses, so that env.project is the key
  // under which it will look up the permission.
  const agents::guard::Env env =
      agents::guard::Guarding(agents::guard::ThisEnv(base::PathText(project), base::PathText(project)), dir);
  auto judged = agents::guard::Classify("Bash", base::WriteJson(base::Json{{"command", "rm -rf /etc/qm-x"}}), env);
  ASSERT_TRUE(judged);
  agents::guard::Settings s = agents::guard::Settings::Load(dir);
  // Every finding is allowed, not just the top one, since RunGuard checks them all together. If
  // one were left out, the run would end in the "deny" fallback.
  for (const agents::guard::Finding& f : judged->all) s.Allow(1, env.project, f.risk, f.what);
  ASSERT_TRUE(s.Save(dir));
  EXPECT_EQ(Run(Event("rm -rf /etc/qm-x")), "allow");
}

TEST_F(AgentHookTest, TheCommandLineIgnoresTheMarkerWords) {
  Guard(true);
  // The first call reads this stream to its end, so the later calls that share it find nothing
  // left.
  std::istringstream in(Event("ls"));
  std::ostringstream out, err;
  GlobalFlags flags;
  flags.dir = dir;
  EXPECT_EQ(AgentHook({flags, {"--guard", "claude-code", "#", "quillmere-guard"}, in, out, err}), 0);
  EXPECT_EQ(out.str(), "");
  // Without "--guard" it is the state hook, which prints nothing and always ends well.
  EXPECT_EQ(AgentHook({flags, {"done"}, in, out, err}), 0);
  // With no words and no input there is no event to report, which must still end with 0.
  EXPECT_EQ(AgentHook({flags, {}, in, out, err}), 0);
  EXPECT_EQ(out.str(), "");
  // "--guard" anywhere wins, and the word after it names the agent.
  std::istringstream unknown("not json");
  // The fallback becomes "computer" so that the agent's name shows in the result: codex prints
  // nothing, while claude-code prints "ask".
  agents::guard::Settings s = agents::guard::Settings::Load(dir);
  s.fallback = "computer";
  ASSERT_TRUE(s.Save(dir));
  EXPECT_EQ(AgentHook({flags, {"done", "--guard", "codex"}, unknown, out, err}), 0);
  EXPECT_EQ(out.str(), "") << "Codex asks on its own";
  std::istringstream unknown2("not json");
  // Nothing follows --guard here, so the agent defaults to claude-code. out was still empty until
  // now, so the "ask" found below comes from this call.
  EXPECT_EQ(AgentHook({flags, {"done", "--guard"}, unknown2, out, err}), 0);
  EXPECT_NE(out.str().find("\"ask\""), std::string::npos) << out.str();
}

}  // namespace
}  // namespace quillmere::cmd
