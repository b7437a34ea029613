#include "agents/activity/summary.h"

#include <gtest/gtest.h>

namespace quillmere::agents::activity {
namespace {

TEST(ShortCommand, CommandsInSummariesOut) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"", ""},
      {"npm test", "npm test"},
      {"go test ./... -run TestX", "go test"},
      {"cd build\nctest", ""},
      {"ctest --output-on-failure\nrm -rf /", "ctest"},
      {"FOO=1 BAR_2=x npm run build", "npm run"},
      {"sudo -u admin apt-get install -y jq", "apt-get"},
      {"time -p go test ./pkg/...", "go test"},
      {"sudo env -u HOME FOO=1 nohup cargo test", "cargo test"},
      {"sudo --user=bob make", "make"},
      {"2>/dev/null npm ci", "npm ci"},
      {"> out.txt npm ci", "npm ci"},
      {"cd src && npm test", "npm test"},
      {"npm install && npm test", "npm install"},
      {"git status | head -5", "git status"},
      {"git -C repo status", "git"},
      {"./gradlew test", "gradlew test"},
      {"/usr/bin/pnpm exec vitest", "pnpm exec"},
      {"make all", "make"},
      {"python3 -m pytest", "python3"},
      {"echo $(cat secret)", ""},
      {"ls `pwd`", ""},
      {"\"npm\" test", ""},
      {std::string(65, 'a'), ""},
      {std::string(64, 'a') + " x", std::string(64, 'a')},
      {"make 2>&1 | tee log", "make"},
      {"npm test &> log.txt", "npm test"},
      {"echo 'a && b' ; git push", "echo"},
      {"cd /tmp; cd ..", ""},
      {"; ;", ""},
      {"ls C:\\temp", ""},
      {"npm\u3000test", "npm test"},
      {"yarn test\u2028rm x", "yarn test"},
      {"pip3 install x", "pip3 install"},
      {"git Status", "git"},
      {"exec -a name docker ps", "docker ps"},
      {"command -v go", "go"},
      {"nohup", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortCommandWith(c.command, false), c.want) << c.command;
}

TEST(ShortCommand, BackslashPaths) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"C:\\Tools\\node.exe build.js", "node.exe"},
      {"C:\\Tools\\go.exe test", "go.exe"},
      {"C:\\Tools\\go.exe test .\\pkg", ""},
      {"C:\\Tools\\go.exe test; echo", ""},
      {"  npm test", "npm test"},
      {"dir\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortCommandWith(c.command, true), c.want) << c.command;
}

TEST(ShortCommand, LastPathComponent) {
  struct Case {
    std::string path;
    bool backslash;
    std::string want;
  } cases[] = {
      {"", false, ""},        {"/usr/bin/git", false, "git"}, {"a/b/", false, "b"},
      {"///", false, "/"},    {"a\\b", false, "a\\b"},        {"a\\b", true, "b"},
      {"\\\\", true, "\\"},   {"git", true, "git"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastPathComponent(c.path, c.backslash), c.want) << c.path;
}

}  // namespace
}  // namespace quillmere::agents::activity
