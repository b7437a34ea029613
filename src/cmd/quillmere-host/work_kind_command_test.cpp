/*
 * Runs the work-kind command against a fake focus source and compares the exact text it prints.
 * The fixture feeds the focus through Front and starts the command through Run, whose wait
 * function takes the place of the signal that ends a watch. One-shot cases compare the whole
 * output, while the watch case changes the focus from inside the wait and matches the times by
 * pattern.
 */
#include "cmd/quillmere-host/work_kind_command.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/agent_context_command.h"
#include "core/base/eventually_testing.h"
#include "features/apps/fake_focus.h"

namespace quillmere::cmd {
namespace {

using namespace std::chrono_literals;

class WorkKindTest : public ::testing::Test {
 protected:
  void SetUp() override { flags_.dir = "/data/qm"; }
  // Clears both streams first, so each check sees one run's output. The default wait returns at
  // once, so a watch started by mistake ends instead of hanging the test.
  int Run(std::vector<std::string> args, std::function<void()> wait = [] {}) {
    out_.str("");
    err_.str("");
    return WorkKind({flags_, std::move(args), in_, out_, err_}, {nullptr, nullptr, front_},
                    {.system = "linux", .proc_root = "", .wait = std::move(wait)});
  }
  void Front(std::string id, std::string exe, bool overview = false) {
    apps::Focus f;
    // An overview is set without a window, and the id and exe are then left unused.
    if (!overview) {
      f.window.emplace();
      f.window->id = 1;
      f.window->pid = 9;
      f.window->app = std::move(id);
      f.window->exe = std::move(exe);
    }
    f.overview = overview;
    front_->Set(f);
  }

  std::shared_ptr<apps::FakeFocus> front_ = std::make_shared<apps::FakeFocus>();
  GlobalFlags flags_;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(WorkKindTest, SaysWhatAPhoneGetsAndWhy) {
  struct Case {
    const char* name;
    std::string id, exe;
    bool overview;
    std::string line;
  };
  // In the expected lines the id loses its .desktop ending and the program its folders:
  // "org.example.Tool.desktop" and "/opt/tool/bin/tool" are tried as "org.example.Tool" and
  // "tool", the id first.
  const std::vector<Case> cases = {
      {"a known app", "org.gnome.Terminal.desktop", "/usr/libexec/gnome-terminal-server", false,
       R"(WORK_KIND {"app":"gnome-terminal","kind":"terminal"}  (matched "org.gnome.Terminal"; tried "org.gnome.Terminal", "gnome-terminal-server"))"},
      {"the overview", "", "", true,
       R"(WORK_KIND {"kind":"system"}  (an overview is open (the Start menu, Search or Task View; GNOME's Activities)))"},
      {"known by nothing", "", "", false, R"(WORK_KIND {"kind":"other"}  (an app known by nothing (no id, no program)))"},
      {"in no list", "org.example.Tool.desktop", "/opt/tool/bin/tool", false,
       R"(WORK_KIND {"kind":"other"}  (in none of the lists; tried "org.example.Tool", "tool"))"},
  };
  for (const auto& c : cases) {
    Front(c.id, c.exe, c.overview);
    ASSERT_EQ(Run({}), kExitOk) << c.name;
    EXPECT_EQ(out_.str(), c.line + "\n") << c.name;
  }
  // An empty focus has neither window nor overview and gives the kind "none", unlike an unknown
  // app, which gives "other".
  front_->Set({});
  ASSERT_EQ(Run({}), kExitOk);
  EXPECT_EQ(out_.str(), "WORK_KIND {\"kind\":\"none\"}  (nothing in front)\n");
}

TEST_F(WorkKindTest, ASilentShellEndsTheOneShotForm) {
  // With no focus to explain, the one-shot form prints nothing to its output, only the error.
  front_->SetFailure(base::Error("no reply"));
  EXPECT_EQ(Run({}), kExitFailed);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), ShellSilent(base::Error("no reply"), "/data/qm"));
}

TEST_F(WorkKindTest, OnlyTheWatchWordIsAnArgument) {
  // A valid --watch doesn't excuse the word after it, and "watch" without a dash isn't taken
  // either.
  for (const auto& args : std::vector<std::vector<std::string>>{{"watch"}, {"--watch", "5"}, {"-w"}}) {
    EXPECT_EQ(Run(args), kExitUsage) << args[0];
    EXPECT_TRUE(err_.str().ends_with("isn't a word it takes\nusage: quillmere-host work-kind [--watch]\n")) << err_.str();
  }
}

TEST_F(WorkKindTest, TheWatchPrintsTheFirstKindAtOnceAndEachChange) {
  // The id and the program both come down to "code", and the expected line below lists that name
  // once.
  Front("code.desktop", "/usr/share/code/code");
  // Both spellings together are accepted and mean one watch.
  ASSERT_EQ(Run({"--watch", "-watch"},
                [&] {
                  // The first line must be out before the focus changes, or the watch might see
                  // only the second app.
                  EXPECT_TRUE(base::Eventually([&] { return out_.str().find("vscode") != std::string::npos; }, 10s));
                  Front("org.example.Tool.desktop", "");
                  // Returning from the wait ends the watch, so the second line has to be printed
                  // before that.
                  EXPECT_TRUE(base::Eventually([&] { return out_.str().find("none of the lists") != std::string::npos; }, 10s));
                }),
            kExitOk);
  const std::string text = out_.str();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("WORK_KIND as a phone that asks gets it \\(at once, then at each change; Ctrl-C ends\\):\n"
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] WORK_KIND \\{\"app\":\"vscode\",\"kind\":\"code\"\\}  \\(matched \"code\"; tried \"code\"\\)\n"
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] WORK_KIND \\{\"kind\":\"other\"\\}  \\(in none of the lists; tried \"org.example.Tool\"\\)\n")))
      << text;
}

}  // namespace
}  // namespace quillmere::cmd
