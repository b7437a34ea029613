// The built program with something other than a regular file where its log
// file belongs: a FIFO, a folder, links to a file, to nothing and to a device.
// Every command still ends, the planted thing is left as it was, and the log
// goes to standard error with one line that says why.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ProgramLog, WhatIsNotARegularFileWhereTheLogBelongsIsLeftAlone) {
  const base::TempDir temp("qm-program-log");
  const fs::path dir = temp.path();
  const fs::path home = dir / "home", target = dir / "target";
  fs::create_directories(home);

  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> make;   // at the log's path
    std::function<void(const fs::path&)> check;  // it is as it was made
  };
  auto link_to = [](const fs::path& to) {
    return [to](const fs::path& log) { fs::create_symlink(to, log); };
  };
  auto still_links_to = [](const fs::path& to) {
    return [to](const fs::path& log) {
      ASSERT_TRUE(fs::is_symlink(log));
      EXPECT_EQ(fs::read_symlink(log), to);
    };
  };
  const Plant plants[] = {
      {"FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       [](const fs::path& log) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(log))); }},
      {"folder", [](const fs::path& log) { fs::create_directory(log); },
       [](const fs::path& log) {
         ASSERT_TRUE(fs::is_directory(fs::symlink_status(log)));
         EXPECT_TRUE(fs::is_empty(log));
       }},
      {"link to a file",
       [&](const fs::path& log) {
         std::ofstream(target) << "kept";
         fs::create_symlink(target, log);
       },
       [&](const fs::path& log) {
         still_links_to(target)(log);
         EXPECT_EQ(base::ReadFile(target).value_or("gone"), "kept");
       }},
      {"dangling link", link_to(target),
       [&](const fs::path& log) {
         still_links_to(target)(log);
         EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
       }},
      {"link to a device", link_to("/dev/null"), still_links_to("/dev/null")},
  };
  // Commands that log as they work (the guard's hook, the limits' reading) and ones that end at once.
  const std::vector<std::vector<std::string>> commands = {
      {"guard", "on"}, {"agent-limits"}, {"send", "/nonexistent"}, {"continues", "cancel", "all"}};

  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    fs::remove_all(target);
    const fs::path data = dir / "data";
    fs::remove_all(data);
    fs::create_directories(data / ".claude");  // a data folder of its own holds the agents' settings too
    const fs::path log = data / "host.log";
    plant.make(log);
    const std::string said = log.string() + ": not a regular file; logging to standard error";

    for (const auto& words : commands) {
      SCOPED_TRACE(words[0]);
      std::vector<std::string> all = {"-dir", data.string()};
      all.insert(all.end(), words.begin(), words.end());
      const int status = testing::Wait(testing::StartProgram(dir, all, "command", {.env = {"HOME=" + home.string()}}), 30s);
      const std::string err = base::ReadFile(dir / "command.err").value_or("");
      EXPECT_NE(status, -2) << "still running: " << err;
      EXPECT_EQ(Count(err, said), 1u) << err;
      plant.check(log);
    }

    // The host whose standard error nobody reads logs to the file: it starts without it and stops when told.
    const pid_t host = testing::StartProgram(dir,
                                             {"-dir", data.string(), "-port", std::to_string(testing::FreePort()),
                                              "-size", "320x240", "-relay", "", "run"},
                                             "", {.env = {"HOME=" + home.string()}});
    testing::Reaped reaped{host};
    EXPECT_TRUE(testing::HostMade(dir, {data / "running.json"}, 30s));
    kill(host, SIGTERM);
    EXPECT_EQ(testing::Wait(host, 10s), 0);
    plant.check(log);
  }
}

}  // namespace
}  // namespace quillmere::cmd
