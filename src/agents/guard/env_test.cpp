/*
 * Checks how the judging environment is built from given facts, how its path methods compare and
 * clean paths, and where agents' settings folders are found. Most tests feed BuildEnv or a bare
 * Env with made-up values, so Windows path forms are judged on any system. Facts supplies the
 * shared starting values, and a FakeFs answers the existence checks behind project lookup. The
 * last test is the exception: it calls ThisEnv and the real platform functions, and is skipped on
 * Windows.
 */
#include "agents/guard/env.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/guard/fake_env.h"
#include "agents/guard/places.h"
#include "core/base/path_text.h"

namespace quillmere::agents::guard {
namespace {

// Fills in only what BuildEnv's callers here share; cwd and hint are set by each test, and
// real_path, long_path and list stay absent. The lambdas hold copies of vars and of the fs
// pointer, so they stay valid after this returns.
EnvFacts Facts(bool windows, std::map<std::string, std::string> vars, std::shared_ptr<FakeFs> fs) {
  EnvFacts f;
  f.windows = windows;
  f.getenv = [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
  f.exists_fn = [fs](const std::string& p) { return fs->Exists(p); };
  if (windows) {
    f.home = "C:\\Users\\u";
    f.temp_roots = {"C:\\Users\\u\\AppData\\Local\\Temp", "C:\\Windows\\Temp"};
  } else {
    f.home = "/home/u";
    f.temp_roots = {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
  }
  return f;
}

TEST(Env, TemporaryFoldersNeverWidenSafeGround) {
  auto fs = std::make_shared<FakeFs>();
  struct Case {
    bool windows;
    std::map<std::string, std::string> vars;
    std::vector<std::string> temp;
  } cases[] = {
      {false, {}, {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}},
      {false, {{"TMPDIR", "/tmp/u1/"}}, {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders", "/tmp/u1"}},
      {false, {{"TMPDIR", "/home/u"}}, {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}},
      {false, {{"TMPDIR", "/tmp/../home/u"}}, {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}},
      {false, {{"TMPDIR", "/"}}, {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}},
      {true, {{"TEMP", "C:\\Users\\u\\AppData\\Local\\Temp"}, {"TMP", "C:\\Users\\u"}}, {"C:\\Users\\u\\AppData\\Local\\Temp"}},
      {true, {{"TEMP", "c:\\users\\U\\appdata\\local\\temp\\x"}}, {"c:\\users\\U\\appdata\\local\\temp\\x"}},
      {true, {{"TEMP", "C:\\Users\\u\\AppData\\Local\\Temp\\..\\..\\.."}}, {}},
      {true, {{"TMP", "D:\\"}}, {}},
  };
  // A variable counts only when its cleaned value lies in a system root: "/tmp/../home/u" becomes
  // "/home/u" and is dropped, and three ".." steps from the Windows Temp folder lead back to the
  // user's home. On Linux the roots are listed whatever the variables say; on Windows only
  // accepted variable values are, in their own letter case.
  for (const auto& c : cases) {
    EnvFacts f = Facts(c.windows, c.vars, fs);
    f.cwd = c.windows ? "C:\\Users\\u\\p" : "/home/u/p";
    EXPECT_EQ(BuildEnv(f).temp, c.temp) << (c.vars.empty() ? "" : c.vars.begin()->second);
  }
}

TEST(Env, Project) {
  auto fs = std::make_shared<FakeFs>();
  fs->Dir("/home/u/repo/.git");
  fs->File("/home/u/wt/.git");  // a worktree's .git file
  fs->Dir("/home/u/repo/sub/deeper");
  struct Case {
    std::string cwd, hint, project;
  } cases[] = {
      {"/home/u/repo/sub/deeper", "", "/home/u/repo"},
      {"/home/u/wt", "", "/home/u/wt"},
      {"/home/u/plain", "", "/home/u/plain"},
      {"/home/u", "", ""},
      {"/", "", ""},
      {"/home/u/x", "/home/u/repo/sub", "/home/u/repo"},
      {"/home/u/x", "relative/dir", ""},
  };
  // The hint wins over cwd, and a relative hint gives no project at all instead of falling back to
  // cwd. A folder without ".git" above it is its own project, but the home folder and "/" never
  // are.
  for (const auto& c : cases) {
    EnvFacts f = Facts(false, {}, fs);
    f.cwd = c.cwd;
    f.hint = c.hint;
    EXPECT_EQ(BuildEnv(f).project, c.project) << c.cwd << " " << c.hint;
  }
  EnvFacts w = Facts(true, {}, fs);
  // Drive roots in either slash form are no project, and neither is the home folder spelled in
  // another letter case.
  for (std::string cwd : {"c:\\", "D:/", "C:\\Users\\U"}) {
    w.cwd = cwd;
    EXPECT_EQ(BuildEnv(w).project, "") << cwd;
  }
}

TEST(Env, PathMethods) {
  Env linux_env;
  Env win;
  win.windows = true;
  EXPECT_EQ(linux_env.Clean("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(linux_env.Clean(""), ".");
  // A ".." step at the root has nowhere to go and is dropped.
  EXPECT_EQ(linux_env.Clean("/../x"), "/x");
  EXPECT_EQ(win.Clean("c:"), "c:/");
  // Clean reads a path with a drive but no slash as starting at the drive's root, although Abs
  // does not count "C:x" as absolute.
  EXPECT_EQ(win.Clean("C:x/../y"), "C:/y");
  EXPECT_EQ(win.Norm("C:\\Users\\u\\..\\v"), "C:/Users/v");
  EXPECT_TRUE(win.Within("c:/users/U/Proj/x", "C:/Users/u/proj"));
  EXPECT_FALSE(linux_env.Within("/home/U/proj", "/home/u/proj"));
  // "/home/u/project" begins with the folder's text but is a sibling, so a match must end at a "/"
  // boundary.
  EXPECT_FALSE(linux_env.Within("/home/u/project", "/home/u/proj"));
  EXPECT_TRUE(linux_env.Within("/home/u/proj", "/home/u/proj"));
  EXPECT_EQ(win.After("c:/users/U/Proj/Src/A.go", "C:/Users/u/proj"), "Src/A.go");
  EXPECT_TRUE(win.Abs("C:/x"));
  EXPECT_FALSE(win.Abs("C:x"));
  EXPECT_FALSE(linux_env.Abs("C:/x"));
  // guard_programs is unset here, and the name is still recognised.
  EXPECT_TRUE(linux_env.GuardProgram("quillmere-host"));
  Env g = GuardingWith(linux_env, "/home/u/.local/share/Quillmere", "/opt/q/qm-host");
  EXPECT_TRUE(g.GuardProgram("qm-host"));
  EXPECT_EQ(g.guard_paths, (std::vector<std::string>{"/home/u/.local/share/Quillmere", "/opt/q/qm-host"}));
}

// A path of this system's form: on Windows "/a/b" is "C:\\a\\b".
std::string P(std::string path) {
#ifdef _WIN32
  for (auto& c : path) c = c == '/' ? '\\' : c;
  if (!path.empty() && path[0] == '\\') path = "C:" + path;
#endif
  return path;
}

TEST(Places, Folders) {
  Places p{P("/home/u"), [](const std::string& n) { return n == "CODEX_HOME" ? P("/cx") : std::string(); }};
  EXPECT_EQ(p.Folder("claude-code"), P("/home/u/.claude"));
  EXPECT_EQ(p.File("claude-code"), P("/home/u/.claude/settings.json"));
  EXPECT_EQ(p.Folder("codex"), P("/cx"));
  EXPECT_EQ(p.File("codex"), P("/cx/hooks.json"));
  EXPECT_EQ(p.Folder("other"), "");
  EXPECT_EQ(p.Target("codex"), P("/cx/hooks.json"));

  std::map<std::string, std::string> vars = {{"CODEX_HOME", P("/elsewhere/.codex")},
                                             {"CLAUDE_CONFIG_DIR", P("/data/q/./claude")}};
  // vars is captured by reference, so the later assignments change what own.Folder returns: the
  // variables are read at each call, not when Places is made.
  auto getenv = [&vars](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
  Places own = PlacesForWith(base::PathFromText(P("/home/u")), base::PathFromText(P("/data/q/")), true, getenv);
  EXPECT_EQ(own.home, P("/data/q"));
  // With the flag true, a variable pointing outside the data folder is ignored:
  // "/elsewhere/.codex" gives way to the default under /data/q, while "/data/q/./claude" lies
  // inside and is used in cleaned form. Below, "/data/q/../etc" cleans to "/data/etc" and is
  // ignored too.
  EXPECT_EQ(own.Folder("codex"), P("/data/q/.codex"));
  EXPECT_EQ(own.Folder("claude-code"), P("/data/q/claude"));
  vars["CLAUDE_CONFIG_DIR"] = P("/data/q/../etc");
  EXPECT_EQ(own.Folder("claude-code"), P("/data/q/.claude"));
  vars["CLAUDE_CONFIG_DIR"] = "";
  EXPECT_EQ(PlacesForWith(base::PathFromText(P("/home/u")), "", false, getenv).Folder("claude-code"), P("/home/u/.claude"));
}

TEST(Env, ThisEnvOnThisMachine) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux forms";
#endif
  Env e = ThisEnv("/", "");
  EXPECT_EQ(e.cwd, "/");
  EXPECT_EQ(e.project, "");
  EXPECT_FALSE(e.windows);
  EXPECT_FALSE(e.temp.empty());
  // Only "/" resolves, so this also checks that putting the missing parts back adds no second
  // slash. It needs /nonexistent to be absent from the machine.
  EXPECT_EQ(RealPath("/nonexistent/a/b"), "/nonexistent/a/b");
  EXPECT_EQ(LongPath("/x~1"), "/x~1");
  EXPECT_EQ(ShortPath("/tmp"), "");
}

}  // namespace
}  // namespace quillmere::agents::guard
