#include "cmd/quillmere-host/entry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/command_testing.h"
#include "cmd/quillmere-host/port_check.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/files.h"
#include "core/base/loop.h"
#include "core/base/platform.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"
#include "net/store/store_testing.h"
#include "net/wire/socket.h"

namespace quillmere::cmd {
namespace {

using testing::Outcome;
using testing::SetEnv;

Outcome Invoke(const std::vector<std::string>& args) { return testing::RunMain(args); }

const char* kUsageLine =
    "usage: quillmere-host [flags] run | version | pair [--for 15m\u202624h] | setup [--yes] [CODE] | view [-no-open] "
    "[-port n] | send FILE\u2026 | mcp [--help] | mcp remote on|off|status|revoke|approve CODE|deny CODE | stats [n] "
    "| agent-limits [--watch [seconds] | --ask] | agent-context [pid] | work-kind [--watch] | agent-sessions [--watch "
    "[--detail] [seconds]] | agent-disk [--measure] [--no-docker] | agent-hook [state] | guard [on|off] [timeout m] "
    "[fallback deny|computer] [loop on|off] [long on|off] [forget] | awake [battery on|off] | midi-test [seconds] | "
    "picture-test [seconds] [h264] | update | autoupdate [on|off] | counts [on|off|status] | licences\n";

TEST(Main, VersionAndLicences) {
  const Outcome v = Invoke({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("quillmere-host ") + kVersion + " (build " + kBuild + ")\n");
  // The review-code rule does not stop version.
  EXPECT_EQ(Invoke({"-review-code", "Y8Y0-YD7X", "version"}).status, 0);

  const Outcome a = Invoke({"licences"}), b = Invoke({"licenses"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  const std::string first = base::kWindows ? "Quillmere for Windows: open-source notices\n"
                                           : "Quillmere for Linux: open-source notices\n";
  EXPECT_EQ(a.out.rfind(first, 0), 0u);
}

TEST(Main, UsageAndFlagErrors) {
  const Outcome unknown = Invoke({"nosuchcommand"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind(std::string("quillmere-host: \"nosuchcommand\" isn't a command\n") + kUsageLine, 0), 0u);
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
    EXPECT_TRUE(o.err.ends_with("\nusage: quillmere-host console-screen <pid>\n")) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
  // A process whose console can't be attached to: the reason, status 1.
  const Outcome failed = Invoke({"console-screen", "4"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(failed.err.empty());
  EXPECT_TRUE(failed.out.empty());
}

// The first line of a command's standard error or output, without the log's date and time.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[16] == ':';
  return stamped ? line.substr(20) : line;
}

// Every command as a person first meets it: its --help (and -h) before it does anything, a word it doesn't take,
// and, for those that talk to a running Quillmere, none running.
TEST(Main, EveryCommandAnswersHelpBadWordsAndNoHost) {
  const base::TempDir temp("qm-entry-table");
  const std::string dir = (temp.path() / "Quillmere").string();
  const std::string bad = "--bogus";
  const auto not_its = [&](const std::string& command) {
    return "quillmere-host " + command + ": \"" + bad + "\" isn't a word it takes";
  };
  const std::string start =
      base::kWindows ? "open Quillmere from the Start menu, or run quillmere-host.exe" : "run quillmere-host run";
  struct Case {
    std::string command;
    // A word it doesn't take (empty: every word means something to it), its status and first line.
    std::vector<std::string> bad_words;
    int bad_status;
    std::string bad_first;
    // Without a running Quillmere (empty: it needs none).
    std::vector<std::string> no_host = {};
    int no_host_status = 0;
    std::string no_host_first = {};
  };
  const Case cases[] = {
      {"run", {bad}, 2, "quillmere-host run: \"--bogus\": run takes no words, and the flags go before the command "
                        "(quillmere-host -port 1234 run)"},
      {"version", {bad}, 2, not_its("version")},
      {"pair", {"extra"}, 2, "quillmere-host pair: \"extra\" isn't a word it takes", {}, 1,
       "Quillmere isn't running here: start it first (quillmere-host run)"},
      {"setup", {"A", "B"}, 2, "quillmere-host setup: \"B\" isn't a word it takes"},
      {"view", {"extra"}, 2, "quillmere-host view: \"extra\" isn't a word it takes"},
      {"send", {}, 0, "", {"send", "missing-file"}, 1, ""},
      {"mcp", {bad}, 2, not_its("mcp"), {"mcp", "remote", "approve", "ABC"}, 1,
       "quillmere-host mcp remote: Quillmere isn't running here: start it (" + start + "), then connect again"},
      {"stats", {bad}, 2, "quillmere-host stats: \"--bogus\": give the number of samples as a whole number above 0"},
      {"agent-limits", {bad}, 2, not_its("agent-limits")},
      {"agent-context", {bad}, 2, not_its("agent-context")},
      {"work-kind", {bad}, 2, not_its("work-kind")},
      {"agent-sessions", {bad}, 2, not_its("agent-sessions")},
      {"agent-disk", {bad}, 2, not_its("agent-disk")},
      {"agent-hook", {}, 0, ""},
      {"guard", {bad}, 2, not_its("guard")},
      {"awake", {bad}, 2, not_its("awake")},
      {"continues", {bad}, 2, not_its("continues")},
      {"midi-test", {"nan"}, 2, "quillmere-host midi-test: \"nan\": give the seconds to listen, from 0 to 86400"},
      {"picture-test", {}, 0, ""},
      {"update", {bad}, 2, not_its("update")},
      {"autoupdate", {bad}, 2, not_its("autoupdate")},
      {"uninstall", {bad}, 2, ""},
      {"counts", {bad}, 2, not_its("counts")},
      {"licences", {bad}, 2, not_its("licences")},
      {"console-screen", {bad}, 2, "quillmere-host console-screen: \"--bogus\": give one process id above 0"},
      {"service", {bad}, 2, not_its("service")},
  };
  for (const Case& c : cases) {
    const auto& commands = Commands();
    const auto row = std::find_if(commands.begin(), commands.end(), [&](const CommandRow& r) { return r.name == c.command; });
    ASSERT_NE(row, commands.end()) << c.command;
    for (const char* help : {"--help", "-h"}) {
      const Outcome o = Invoke({"-dir", dir, c.command, help});
      EXPECT_EQ(o.status, 0) << c.command << " " << help;
      if (c.command == "mcp") {
        EXPECT_EQ(FirstLine(o.out), "Connect an AI assistant to Quillmere on this computer (MCP)");
      } else {
        EXPECT_EQ(o.out, "usage: quillmere-host " + std::string(row->synopsis) + "\n" + std::string(row->about) +
                             (row->about.empty() ? "" : "\n"))
            << c.command << " " << help;
      }
      EXPECT_EQ(o.err, "") << c.command << " " << help;
    }
    // Help is answered before anything is done: not even the data folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.command;

    if (!c.bad_words.empty()) {
      std::vector<std::string> words = {"-dir", dir, c.command};
      words.insert(words.end(), c.bad_words.begin(), c.bad_words.end());
      const Outcome o = Invoke(words);
      EXPECT_EQ(o.status, c.bad_status) << c.command;
      if (!c.bad_first.empty()) {
        EXPECT_EQ(FirstLine(o.err), c.bad_first) << c.command;
      }
      EXPECT_NE(o.err.find("usage: quillmere-host " + std::string(row->synopsis) + "\n"), std::string::npos)
          << c.command << ": " << o.err;
    }
    if (!c.no_host.empty()) {
      std::vector<std::string> words = {"-dir", dir};
      words.insert(words.end(), c.no_host.begin(), c.no_host.end());
      const Outcome o = Invoke(words);
      EXPECT_EQ(o.status, c.no_host_status) << c.command;
      if (!c.no_host_first.empty()) {
        EXPECT_EQ(FirstLine(o.err), c.no_host_first) << c.command << ": " << o.err;
      }
    }
    std::filesystem::remove_all(dir);
  }

  const Outcome unknown = Invoke({"-dir", dir, "bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(FirstLine(unknown.err), "quillmere-host: \"bogus\" isn't a command");
}

TEST(Main, RunChecksItsFlagsBeforeStarting) {
  const base::TempDir temp("qm-entry-run");
  const std::string dir = temp.str();
  const struct {
    std::vector<std::string> words;
    int status;
    std::string first;
  } cases[] = {
      {{"-size", "10x", "run"}, 1, "-size \"10x\": give the virtual screen's size as WIDTHxHEIGHT, such as 1920x1200"},
      {{"-size", "0x600", "run"}, 1, "-size \"0x600\": give the virtual screen's size as WIDTHxHEIGHT, such as 1920x1200"},
      {{"-port", "99999", "run"}, 1, "-port 99999: give a port from 1 to 65535 (0: any free one)"},
      {{"-mcp-port", "-1"}, 1, "-mcp-port -1: give a port from 1 to 65535 (0: any free one)"},
      {{"-name", "", "run"}, 1, "-name \"\": give the name phones list this computer under (without -name: the "
                                "computer's own)"},
      {{"-name", " \t", "run"}, 1, "-name \" \\t\": give the name phones list this computer under (without -name: "
                                   "the computer's own)"},
      {{"-relay-only", "-review-code", "Y8Y0-YD7", "run"}, 1,
       "-review-code \"Y8Y0-YD7\": give a pairing code of 8 of 0123456789ABCDEFGHJKMNPQRSTVWXYZ (a dash optional), "
       "such as Y8Y0-YD7X"},
      // A long value is quoted shortened, at a character's start.
      {{"-relay-only", "-review-code", std::string(100000, 'Y'), "run"}, 1,
       "-review-code \"" + std::string(40, 'Y') +
           "\"\u2026: give a pairing code of 8 of 0123456789ABCDEFGHJKMNPQRSTVWXYZ (a dash optional), such as Y8Y0-YD7X"},
      {{"-size", std::string(39, 'x') + "\u00e9\u00e9", "run"}, 1,
       "-size \"" + std::string(39, 'x') + "\u00e9\"\u2026: give the virtual screen's size as WIDTHxHEIGHT, such as "
       "1920x1200"},
      {{"run", "-port", "1234"}, 2, "quillmere-host run: \"-port\": run takes no words, and the flags go before the "
                                   "command (quillmere-host -port 1234 run)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"-dir", dir};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome o = Invoke(words);
    EXPECT_EQ(o.status, c.status) << c.words.front();
    EXPECT_EQ(FirstLine(o.err), c.first);
  }
  // Nothing was started, so nothing was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // A link port another program holds is told before anything starts.
  auto held = wire::ListenTcp(":0");
  ASSERT_TRUE(held);
  const int port = (*held)->Port();
  const Outcome taken = Invoke({"-dir", dir, "-port", std::to_string(port), "-mcp-port", "0", "run"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(FirstLine(taken.err).starts_with(base::Sprintf("phones can't link to port %d (", port))) << taken.err;
  EXPECT_TRUE(FirstLine(taken.err).ends_with("choose another with -port")) << taken.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "pairing.json"));
  // A review code that can't be one is told before the port, as the other flags are, and adds
  // nothing to the folder (the run before may have left its lock's file where the system locks a file).
  std::error_code gone;
  std::filesystem::remove_all(dir, gone);
  std::filesystem::create_directories(dir, gone);
  ASSERT_FALSE(gone) << gone.message();
  const Outcome bad_code =
      Invoke({"-dir", dir, "-port", std::to_string(port), "-relay-only", "-review-code", "nope", "run"});
  EXPECT_EQ(bad_code.status, 1);
  EXPECT_TRUE(FirstLine(bad_code.err).starts_with("-review-code \"nope\": give a pairing code")) << bad_code.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(CheckLinkPort(0, false));
  auto mcp = CheckMcpPort(port);
  EXPECT_FALSE(mcp);
}

// A mistake on the command line is told on standard error in one line, without the log's time stamp, that names
// what was wrong: a usage error (status 2) for a word a command doesn't take, a failure (status 1) for a flag `run`
// can't start with or a command this system doesn't have.
TEST(Main, MistakesAreToldOnStandardErrorInTheirOwnWords) {
  const base::TempDir temp("qm-entry-mistakes");
  const std::string dir = (temp.path() / "data").string();
  const std::string home = (temp.path() / "home").string();
  std::filesystem::create_directories(home);
  // The commands' log lines go to the data folder's host.log, not standard error.
  std::filesystem::create_directories(dir);
  // A home with no AI agent in it (Windows reads the user's profile folder, not HOME).
  const SetEnv env({{"HOME", home.c_str()},
                    {"CLAUDE_CONFIG_DIR", nullptr},
                    {"CODEX_HOME", nullptr},
                    {"QUILLMERE_CLAUDE_DIRS", nullptr},
                    {"QUILLMERE_CODEX_DIRS", nullptr}});
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_err;  // else standard output
    std::string first;
  };
  std::vector<Case> cases = {
      {{"midi-test", "-1"}, 2, true, "quillmere-host midi-test: \"-1\": give the seconds to listen, from 0 to 86400"},
      {{"midi-test", "5", "more"}, 2, true, "quillmere-host midi-test: \"more\" isn't a word it takes"},
      {{"send"}, 2, true, "quillmere-host send: give the files to send"},
      // The time as typed, not as the program writes times.
      {{"pair", "--for", "25h"}, 1, true, "pair --for 25h: give a time above 0s and up to 24h (e.g. 30m, 8h)"},
      {{"pair", "-for=1441m"}, 1, true, "pair --for 1441m: give a time above 0s and up to 24h (e.g. 30m, 8h)"},
      {{"mcp", "remote", "bogus"}, 2, true, "quillmere-host mcp remote: \"bogus\" isn't a word it takes"},
      {{"-setup", "XYZ", "run"}, 1, true, "-setup \"XYZ\": a code from the phone is 10 characters, like ABCDE-FGHJK"},
  };
  if (!base::kWindows) {
    cases.insert(cases.end(), {
        {{"agent-limits", "--ask"}, 0, false, "No AI agent to ask: this computer has no Claude Code or Codex folder."},
        {{"-hz", "0", "run"}, 1, true, "-hz 0: give the virtual screen's refresh rate from 1 to 240"},
        {{"-size", "99999x1200", "run"}, 1, true,
         "-size \"99999x1200\": each side of the virtual screen is 16 to 8192 pixels, such as 1920x1200"},
        {{"uninstall"}, 1, true, "quillmere-host uninstall runs only on Windows."},
        {{"update"}, 1, true, "quillmere-host update runs only on Windows."},
        {{"picture-test"}, 1, true, "quillmere-host picture-test runs only on Windows."},
        {{"autoupdate", "on"}, 1, true, "quillmere-host autoupdate runs only on Windows."},
        {{"service", "install"}, 1, true, "quillmere-host service install runs only on Windows."},
    });
  }
  for (const Case& c : cases) {
    std::vector<std::string> words = {"-dir", dir, "-mcp-port", "0"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome o = Invoke(words);
    EXPECT_EQ(o.status, c.status) << c.first;
    const std::string& told = c.on_err ? o.err : o.out;
    EXPECT_EQ(told.substr(0, told.find('\n')), c.first) << told;
    EXPECT_EQ(c.on_err ? o.out : o.err, "") << c.first;
    if (c.status == kExitUsage) {
      EXPECT_TRUE(o.err.ends_with("\n" + CommandUsage(c.words.front()))) << o.err;
    }
  }
}

TEST(Main, ReviewCodeNeedsRelayOnly) {
  // Free ports and a folder of its own: the default ones may be another host's.
  const base::TempDir temp("qm-entry-review");
  const Outcome o = Invoke({"-dir", temp.str(), "-port", "0", "-mcp-port", "0", "-review-code", "Y8Y0-YD7X", "run"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("-review-code is for a computer kept for app reviewers: it needs -relay-only\n"),
            std::string::npos);
}

// The assistant's command line names the data folder only when it isn't the one the program takes by itself
// (for an administrator where the service is installed, the service's).
TEST(Main, McpHelpNamesOnlyAFolderOfItsOwn) {
  const base::TempDir temp("qm-entry-mcp-help");
  const std::string own = (temp.path() / "own").string(), given = (temp.path() / "given").string();
  const Outcome by_default = testing::RunMain({"mcp", "--help"}, own);
  EXPECT_EQ(by_default.status, 0);
  EXPECT_EQ(by_default.out.find("-dir"), std::string::npos) << by_default.out;
  const Outcome with_dir = testing::RunMain({"-dir", given, "mcp", "--help"}, own);
  EXPECT_EQ(with_dir.status, 0);
  EXPECT_NE(with_dir.out.find("-dir"), std::string::npos) << with_dir.out;
}

// The HTTP port `mcp --help` shows is the one the running host says it serves; where it can't be asked, the one in
// its record; and when neither can be had while a host runs, no port is shown as if it were known.
TEST(Main, McpHelpShowsThePortTheHostServesOrSaysItCantBeTold) {
  const base::TempDir temp("qm-entry-mcp-port");
  if (const std::string lacking = proc::local::Lacking(temp.str()); !lacking.empty()) GTEST_SKIP() << lacking;
  const std::string cant = "Quillmere runs here, but its HTTP port can't be told: it can't be asked it, and its record "
                           "of it can't be read (starting Quillmere again writes the record anew).";
  const struct {
    const char* what;
    bool locked;                 // a host holds the folder's running lock
    const char* record;          // its running.json; none when null
    const char* answer;          // what its call socket says to any question; no socket when null
    std::string shown, note;     // a line the help holds, and its last words
  } cases[] = {
      {"a host that says its port", true, "{\"port\":1}", "{\"httpPort\":4321}", "  URL     http://127.0.0.1:4321/mcp",
       ""},
      {"a host that says it serves none", false, nullptr, "{\"httpPort\":0}",
       "Over HTTP: off (the host runs with -mcp-port 0).", ""},
      {"an older host, with its record", true, "{\"port\":1,\"mcpPort\":4242}", "{}",
       "  URL     http://127.0.0.1:4242/mcp", ""},
      {"an older host, its record damaged", true, "{\"port\":1,\"mcpP", "{}", "can't be told here.", cant},
      {"a host with no socket, its record damaged", true, "{\"port\":", nullptr, "can't be told here.", cant},
      {"no host", false, nullptr, nullptr, "  URL     http://127.0.0.1:52710/mcp",
       "The HTTP port above is the one it takes unless started with another -mcp-port."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir = temp.path() / "data";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(base::WriteFileAtomic(dir / "mcp-token", std::string(64, 'a')));
    std::unique_ptr<store::Store> holder;
    if (c.locked) {
      auto opened = store::Store::Open(dir.string());
      ASSERT_TRUE(opened);
      holder = std::move(*opened);
      ASSERT_TRUE(holder->ClaimRunning());
    }
    if (c.record) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "running.json", c.record));
    }
    std::unique_ptr<proc::local::Server> calls;
    if (c.answer) {
      auto listening = proc::local::Server::Listen(
          base::Loop::Shared(), (dir / "mcp.sock").string(), [answer = std::string(c.answer)](auto s) {
            s->ReadLine(1024, std::chrono::seconds(5), [s, answer](std::string, base::Status) {
              s->Write(answer + "\n", std::chrono::seconds(5), [s](base::Status) { s->Close(); });
            });
          });
      ASSERT_TRUE(listening) << listening.error().message();
      calls = std::move(*listening);
    }
    const Outcome o = testing::RunMain({"-dir", dir.string(), "mcp", "--help"});
    if (calls) calls->Close();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.shown + "\n"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with(c.note + (c.note.empty() ? "" : "\n"))) << o.out;
    if (c.note == cant) {
      EXPECT_EQ(o.out.find("http://127.0.0.1:"), std::string::npos) << o.out;
    }
  }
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
  const Outcome o = Invoke({"-dir", dir.string(), "pair"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no pairing code to show: Quillmere could not write it to " + (dir / "pairing-code").string() +
                       " (see its log), and no phone can pair until it can\n");
  fs::remove_all(dir);
#endif
}

}  // namespace
}  // namespace quillmere::cmd
