#include "cmd/quillmere-host/entry.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/temp_dir_testing.h"
#include "cmd/quillmere-host/command_testing.h"
#include "cmd/quillmere-host/version.h"
#include "store/store_testing.h"

namespace quillmere::cmd {
namespace {

using testing::Outcome;

Outcome Invoke(const std::vector<std::string>& args) { return testing::RunMain(args); }

const char* kUsageLine =
    "usage: quillmere-host [flags] run | version | pair [--for 15m\u202624h] | setup [--yes] [CODE] | view [-no-open] "
    "[-port n] | send FILE\u2026 | mcp [--help] | mcp remote on|off|status|revoke|approve CODE|deny CODE | stats [n] "
    "| agent-limits [--watch [seconds] | --ask] | agent-context [pid] | work-kind [--watch] | agent-sessions [--watch "
    "[--detail] [seconds]] | agent-disk [--measure] [--no-docker] | agent-hook [state] | guard [on|off] [timeout m] "
    "[fallback deny|computer] [loop on|off] [long on|off] [forget] | awake [battery on|off] | midi-test [seconds] | "
    "picture-test [seconds] [h264] | update | autoupdate [on|off] | uninstall [--quiet] | counts [on|off|status] | licences\n";

TEST(Main, VersionAndLicences) {
  const Outcome v = Invoke({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("quillmere-host ") + kVersion + " (build " + kBuild + ")\n");
  // The review-code rule does not stop version.
  EXPECT_EQ(Invoke({"-review-code", "Y8Y0-YD7X", "version"}).status, 0);

  const Outcome a = Invoke({"licences"}), b = Invoke({"licenses"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
#ifdef _WIN32
  EXPECT_EQ(a.out.rfind("Quillmere for Windows: open-source notices\n", 0), 0u);
#else
  EXPECT_EQ(a.out.rfind("Quillmere for Linux: open-source notices\n", 0), 0u);
#endif
}

TEST(Main, UsageAndFlagErrors) {
  const Outcome unknown = Invoke({"nosuchcommand"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind(kUsageLine, 0), 0u);
  EXPECT_NE(unknown.err.find("  -dir string\n    \twhere pairings and logs live (default "
                             "\"/home/u/.local/share/Quillmere\")\n"),
            std::string::npos);
  EXPECT_NE(unknown.err.find("  -port int\n    \tthe port phones link to directly (default 52701)\n"),
            std::string::npos);
  EXPECT_NE(unknown.err.find("  -relay-only\n    \tlink through the relay only"), std::string::npos);
  EXPECT_NE(unknown.err.find("(one address: only that one; \"\" turns it off) (default \"https://"),
            std::string::npos);
  EXPECT_TRUE(unknown.out.empty());

  const Outcome bad = Invoke({"-port", "abc", "version"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"abc\" for flag -port: parse error\nusage: quillmere-host", 0), 0u);

  EXPECT_EQ(Invoke({"-nosuchflag"}).status, 2);
  const Outcome help = Invoke({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind(kUsageLine, 0), 0u);
}

TEST(Main, ConsoleScreenTakesOneProcessId) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"0"}, {"-4"}, {"+4"}, {"four"}, {"4x"}, {"4", "5"}, {"99999999999999999999"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> words{"console-screen"};
    words.insert(words.end(), args.begin(), args.end());
    const Outcome o = Invoke(words);
    EXPECT_EQ(o.status, 2) << words.size();
    EXPECT_EQ(o.err, "usage: quillmere-host console-screen <pid>\n");
    EXPECT_TRUE(o.out.empty());
  }
  // A process whose console can't be attached to: the reason, status 1.
  const Outcome failed = Invoke({"console-screen", "4"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(failed.err.empty());
  EXPECT_TRUE(failed.out.empty());
}

TEST(Main, ReviewCodeNeedsRelayOnly) {
  const Outcome o = Invoke({"-review-code", "Y8Y0-YD7X", "run"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("-review-code is for a computer kept for app reviewers: it needs -relay-only\n"),
            std::string::npos);
}

TEST(Main, PairShowsNoCodeTheHostCouldNotWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail";
#else
  namespace fs = std::filesystem;
  const base::TempDir temp("qm-entry-pair");
  const fs::path dir = temp.path();
  auto host = store::Store::Open(dir.string());
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->SetRunning(store::testing::RunningOn(52701, false)));
  (*host)->Offer();
  {
    store::testing::NoRoomToWrite full;
    (*host)->Offer();  // the fresh code cannot be shown
  }
  base::LogCapture log;
  const Outcome o = Invoke({"-dir", dir.string(), "pair"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(log.Has("no pairing code to show: Quillmere could not write it to " + (dir / "pairing-code").string() +
                      " (see its log), and no phone can pair until it can"))
      << (log.lines().empty() ? "" : log.lines().back());
  fs::remove_all(dir);
#endif
}

}  // namespace
}  // namespace quillmere::cmd
