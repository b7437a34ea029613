// The setup flow of the built program: `run` on a data folder of its own
// with the tests' relay, `setup CODE` beside it, and the phone showing the
// code, which finds the host through the relay claim and pairs with the
// code in mode 2.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_relay_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"
#include "host/setuphost/handoff.h"
#include "net/mdns/avahi_testing.h"
#include "net/relay/dial.h"
#include "net/setupcode/code.h"
#include "net/store/store.h"
#include "net/wire/socket.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program as real child processes on a temporary folder and checks what a user, a
// phone or the relay would see: exit statuses, printed text, files in the data folder and requests
// a fake relay recorded. A test that needs a host starts it first, waits for a sign that it is up,
// then runs a second command on the same -dir, which is how the two processes meet. Output goes to
// a file pair named after each start. The host is ended with SIGINT, and its exit status of 0 is
// part of the check.
pid_t Start(const fs::path& dir, const std::vector<std::string>& words, const std::string& name,
            const std::vector<std::string>& env = {}) {
  return testing::StartProgram(dir, words, name, {.desktop = false, .env = env});
}

// A file that can't be read gives "", so this can be polled while a program is still writing.
// StartProgram empties the files before it forks, so a reused name does not show an earlier run's
// text.
std::string Out(const fs::path& dir, const std::string& name) { return base::ReadFile(dir / name).value_or(""); }

// Member order matters: dir is initialized from temp, and data from dir. A Folder must outlive the
// programs started in it, as their output and data lie below temp.
struct Folder {
  const base::TempDir temp{"qm-program-setup"};
  fs::path dir = temp.path();
  fs::path data = dir / "data";
};

TEST(ProgramSetup, ACodeFromThePhonePairsItThroughTheRelay) {
  Folder f;
  testing::TrustedRelay fake(f.dir, f.data);
  const int port = testing::FreePort();
  // Nine characters and a check character: ABCDEFGHJ gets 6, so the code is ABCDEFGHJ6 and
  // code.substr(9) below is "6".
  const std::string code = setupcode::Normalize("abcde-fghj") + setupcode::Check("ABCDEFGHJ");
  // A second well-formed code, so that if the host did read the variable, its requests would show
  // up at the relay under /v1/setup/222/.
  const std::string ignored = std::string("222222222") + setupcode::Check("222222222");
  // A release build reads no development switch, whatever the environment says.
  const pid_t host = Start(f.dir,
                           {"-dir", f.data.string(), "-port", std::to_string(port), "-size", "320x240", "-relay",
                            fake.base(), "-name", "Test PC", "run"},
                           "host", {fake.trust, "QM_SETUP_CODE=" + ignored});
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }, 20s)) << testing::HostLog(f.dir);

  // Typed as a person might, in lower case with a dash: "abcde-fghj6" has to come out as the same
  // code the phone uses below.
  const pid_t setup = Start(f.dir, {"-dir", f.data.string(), "setup", "abcde-fghj" + code.substr(9)}, "setup");

  // The host tells the relay the code started here and where the phone finds it.
  std::string link;
  // The relay address carries just the code's first three characters, ABC. The scan starts over at
  // each look, and link keeps its own copy of the text, so it can be read after the wait.
  ASSERT_TRUE(fake.WaitFor(
      [&] {
        for (const auto& r : fake.setup_requests) {
          if (r.target == "/v1/setup/ABC/claim") link = base::ParseJson(r.body).value()["link"];
        }
        return !link.empty();
      },
      20s))
      << testing::HostLog(f.dir);
  // The link handed to the relay must not carry the code as a c= item. It does carry the relay
  // room and the host's own port, the two ways for the phone to reach it.
  EXPECT_EQ(link.find("c="), std::string::npos) << link;
  EXPECT_NE(link.find("&r=" + fake.room + "&s="), std::string::npos) << link;
  EXPECT_NE(link.find("&p=" + std::to_string(port) + "&"), std::string::npos) << link;
  {
    // The lock ends with this block: held any longer, it would keep others from fake.mu during the
    // waits that follow. The step request must come before the claim.
    std::lock_guard lock(fake.mu);
    ASSERT_FALSE(fake.setup_requests.empty());
    EXPECT_EQ(fake.setup_requests[0].target, "/v1/setup/ABC/step");
    EXPECT_EQ(fake.setup_requests[0].Header("User-Agent"), "quillmere-host/1.108.0");
  }

  // The command looks every 300 ms: a phone that links within one look of the
  // code's arming is never announced, so this phone waits for the announcement.
  EXPECT_TRUE(base::Eventually([&] { return Out(f.dir, "setup.out").find("Waiting for your phone") != std::string::npos; },
                               20s))
      << Out(f.dir, "setup.out");

  // The phone, through the relay's room from the claim, with its own code in mode 2.
  auto web = std::make_shared<web::Client>(web::testing::TestOptions(fake.cert));
  // The socket is given a bare pointer to the web client, which is why web is declared first and
  // lives to the end of the test.
  auto socket = relay::Dial(base::Context::Background().WithTimeout(10s), nullptr,
                            "wss://127.0.0.1:" + std::to_string(fake.port()) + "/v1/phone/" + fake.room, web.get());
  ASSERT_TRUE(socket) << socket.error().message();
  host::Phone phone(std::move(*socket));
  wire::DeviceId id{};
  id.fill(0x5e);
  // Both ends must work from the same characters, so the phone passes the normalized code, without
  // the dash and in upper case.
  auto hs = wire::ClientHandshake::WithCPace(id, code);
  ASSERT_TRUE(hs);
  ASSERT_TRUE(phone.Link(*hs)) << testing::HostLog(f.dir);
  auto paired = phone.Next(5s);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->kind, protocol::kPaired);
  // Sent before the wait for `setup`, which prints this name in its "Linked to" line.
  phone.Send(protocol::kClientInfo, R"({"name":"Pixel 9","pairOnly":true})");

  EXPECT_EQ(testing::Wait(setup, 30s), 0) << Out(f.dir, "setup.err") << testing::HostLog(f.dir);
  const std::string said = Out(f.dir, "setup.out");
  // The expected text stops at "until " because the time after it differs from run to run.
  EXPECT_NE(said.find("Waiting for your phone\u2026 (the code ABCDE-FGHJ" + code.substr(9) + " works once, until "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Linked to Pixel 9.\n"), std::string::npos) << said;
  for (const auto& s : host::setuphost::ReadSetupStates(f.data)) EXPECT_NE(s.id, "QM_SETUP_CODE");

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  EXPECT_FALSE(fs::exists(f.data / "setup-ready"));
  std::lock_guard lock(fake.mu);
  // rfind with position 0 gives 0 just when the target starts with the prefix, so any other result
  // passes. The lock above was declared after fake and is therefore released before fake is
  // destroyed.
  for (const auto& r : fake.setup_requests) EXPECT_NE(r.target.rfind("/v1/setup/222/", 0), 0u) << r.target;
}

TEST(ProgramSetup, ASecondStartHandsItsSetupFlagToTheHostRunning) {
  Folder f;
  testing::TrustedRelay fake(f.dir, f.data);
  const std::vector<std::string> env = {fake.trust};
  const pid_t host = testing::StartHost(f.dir, f.data, testing::FreePort(),
                                        {.name = "", .relay = fake.base(), .env = env});
  testing::Reaped reaped{host};  // a test that fails early leaves no host holding its port
  // The second start must find a host that is ready for a code; without this wait the two would
  // race for the folder.
  ASSERT_TRUE(testing::HostMade(f.dir, {f.data / "setup-ready"}, 10s));
  const std::string code = std::string("333333333") + setupcode::Check("333333333");
  // Handing the code over counts as success, so the second `run` ends by itself with 0 instead of
  // staying up as a host.
  EXPECT_EQ(testing::Wait(Start(f.dir, {"-dir", f.data.string(), "-setup", code, "run"}, "second", env), 10s), 0);
  EXPECT_NE(Out(f.dir, "second.err").find("Quillmere is already running here (to pair a phone: quillmere-host pair)"), std::string::npos);
  // Asked first only when a phone is paired already: none is, so the code is armed and claimed.
  EXPECT_TRUE(fake.WaitFor(
      [&] {
        for (const auto& r : fake.setup_requests) {
          if (r.target == "/v1/setup/333/claim") return true;
        }
        return false;
      },
      20s))
      << testing::HostLog(f.dir);
  kill(host, SIGINT);
  // Wait collects the child here, so Reaped's waitpid later returns -1, not 0, and no SIGKILL is
  // sent.
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  const auto states = host::setuphost::ReadSetupStates(f.data);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states[0].state, "ended");  // withdrawn when the host quit
  EXPECT_EQ(states[0].why, "Quillmere was quit.");
  std::lock_guard lock(fake.mu);
  // back() needs a request in the list, which the claim awaited above guarantees. The withdrawal
  // has to be the last thing the relay hears.
  EXPECT_NE(fake.setup_requests.back().body.find("withdraw"), std::string::npos);
}

TEST(ProgramSetup, RefusalsBeforeTheHandOff) {
  Folder f;
  struct Case {
    // The words after -dir, the exit status, and a piece of text that standard error must contain,
    // not its whole content.
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Misuse of the command line ends with 2, a code or host problem with 1. ABCDEFGHJ6 has the
  // right check character and ABCDEFGHJ7 does not, so the one is a typo while the other, in the
  // last row, gets as far as the look for a running host.
  const Case cases[] = {
      {{"setup", "ABCDEFGHJ6", "extra"}, 2, "usage: quillmere-host setup [--yes] [CODE]"},
      {{"setup", "--nope"}, 2, "usage: quillmere-host setup"},
      {{"setup"}, 1, "No code to link with: run quillmere-host setup <code>, with the code your phone shows.\n"},
      {{"setup", "ABCDEFGHJ7"}, 1, "That code has a typo: check it on your phone.\n"},
      {{"setup", "ABCDE"}, 1, "That isn't a code from your phone: it's 10 characters, like ABCDE-FGHJK.\n"},
      {{"setup", "abcde-fghj6"}, 1, "Quillmere isn't running here: start it first (quillmere-host run).\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"-dir", f.data.string()};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // Each program is waited for before the next starts, so the rows can share the output name
    // "refused".
    EXPECT_EQ(testing::Wait(Start(f.dir, words, "refused"), 10s), c.status) << c.args.back();
    EXPECT_NE(Out(f.dir, "refused.err").find(c.err), std::string::npos) << Out(f.dir, "refused.err");
  }
  // Even the last row, whose code is valid, must leave no request file behind when no host is
  // running.
  EXPECT_FALSE(fs::exists(f.data / "setup-request"));
}

TEST(ProgramSetup, ARelayOnlyHostRefusesSetupCodes) {
  Folder f;
  const int port = testing::FreePort();
  // No fake relay is started for this test: setup-ready must appear, and the refusal must come,
  // without one.
  const pid_t host = Start(f.dir,
                           {"-dir", f.data.string(), "-port", std::to_string(port), "-size", "320x240", "-relay",
                            "https://127.0.0.1:1", "-relay-only", "run"},
                           "host");
  ASSERT_TRUE(testing::HostMade(f.dir, {f.data / "setup-ready"}, 10s));
  EXPECT_EQ(testing::Wait(Start(f.dir, {"-dir", f.data.string(), "setup", "ABCDEFGHJ6"}, "setup"), 20s), 1);
  // Compared as a whole, so a "Waiting for your phone" line printed before the refusal would fail
  // the test.
  EXPECT_EQ(Out(f.dir, "setup.out"),
            "This PC links through the relay only (-relay-only): pair it with quillmere-host pair --for.\n"
            "Run quillmere-host pair and scan its code with your phone instead.\n");
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
}

TEST(ProgramMdns, TheHostIsAnnouncedByNameWithItsPortAndTxtItems) {
  mdns::testing::PrivateAvahi avahi;
  if (!avahi.why_not.empty()) GTEST_SKIP() << avahi.why_not;
  Folder f;
  std::string id;
  {
    // Opening the store settles the host's id before the host runs. The block closes the store
    // again, so the host opens the folder on its own and must announce that same id.
    auto st = store::Store::Open(f.data.string()).value();
    id = st->HostIDHex();
  }
  const int port = testing::FreePort();
  const pid_t host = Start(f.dir,
                           {"-dir", f.data.string(), "-port", std::to_string(port), "-size", "320x240", "-relay", "",
                            "-name", "Test PC", "run"},
                           "host", {"DBUS_SYSTEM_BUS_ADDRESS=" + avahi.bus});
  const auto seen = avahi.Browse("_pemberlock._tcp", [](const auto& s) { return !s.empty(); });
  // The host is stopped before the results are asserted, so an empty browse, which ends the test
  // there, leaves no process behind.
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  ASSERT_FALSE(seen.empty()) << testing::HostLog(f.dir) << avahi.Logs();
  for (const auto& s : seen) {
    EXPECT_EQ(s.name, "Test PC");
    EXPECT_EQ(s.port, port);
    // The vector comparison fixes the order and the number of the TXT items as well as their text.
    EXPECT_EQ(s.txt, (std::vector<std::string>{"id=" + id, "v=1", "n=Test PC", "os=linux", "m=2"}));
  }
  // Stopped: the announcement is withdrawn.
  EXPECT_TRUE(avahi.Browse("_pemberlock._tcp", [](const auto& s) { return s.empty(); }).empty());
}

TEST(ProgramCounts, TheCommandAndTheCountsAtStart) {
  Folder f;
  struct Step {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  // The rows share one folder and their order counts: "on" undoes "off" before the host below
  // starts on that folder. With two words given, the message names the surplus one, "off".
  const Step steps[] = {
      {{"counts", "off"}, 0, "Anonymous setup counts are off: nothing is sent. Turn them on with: quillmere-host counts on\n", ""},
      {{"counts", "on"}, 0,
       "Anonymous setup counts are on, but this copy sends none (a development build, a test's folder or program, or "
       "QUILLMERE_NO_COUNTS).\n",
       ""},
      {{"counts", "on", "off"}, 2, "",
       "quillmere-host counts: \"off\" isn't a word it takes\nusage: quillmere-host counts [on|off|status]\n"},
      {{"counts", "maybe"}, 2, "",
       "quillmere-host counts: \"maybe\" isn't a word it takes\nusage: quillmere-host counts [on|off|status]\n"},
  };
  for (const Step& s : steps) {
    std::vector<std::string> words = {"-dir", f.data.string()};
    words.insert(words.end(), s.words.begin(), s.words.end());
    EXPECT_EQ(testing::Wait(Start(f.dir, words, "counts"), 10s), s.status);
    EXPECT_EQ(Out(f.dir, "counts.out"), s.out);
    EXPECT_EQ(Out(f.dir, "counts.err"), s.err);
  }
  EXPECT_FALSE(fs::exists(f.data / "pairing.json"));  // the command leaves the store closed

  // A copy under test asked to count: the first open goes to the relay, with the install id the command shows.
  testing::TrustedRelay fake(f.dir, f.data);
  // The -from text "Google+Spring+Ad" must reach the relay reduced to the source "google", as
  // checked below.
  const pid_t host = Start(f.dir,
                           {"-dir", f.data.string(), "-port", std::to_string(testing::FreePort()), "-size", "320x240",
                            "-relay", fake.base(), "-from", "Google+Spring+Ad", "run"},
                           "host", {fake.trust, "QM_ANALYTICS=1"});
  ASSERT_TRUE(fake.WaitFor([&] { return !fake.events_requests.empty(); }, 20s)) << testing::HostLog(f.dir);
  std::string body;
  {
    // The body is copied under the lock, so it can be parsed after the host has ended.
    std::lock_guard lock(fake.mu);
    body = fake.events_requests[0].body;
  }
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  const auto j = base::ParseJson(body).value();
  EXPECT_EQ(j["events"][0]["name"], "computer_first_open");
  EXPECT_EQ(j["events"][0]["props"]["kind"], "new");
  EXPECT_EQ(j["events"][0]["props"]["edition"], "test");
  EXPECT_EQ(j["events"][0]["props"]["source"], "google");
  // The host has ended by now, so the command must find the id in the data folder, and it must
  // equal the one the relay received.
  EXPECT_EQ(
      testing::Wait(Start(f.dir, {"-dir", f.data.string(), "counts", "status"}, "counts", {"QM_ANALYTICS=1"}), 10s), 0);
  EXPECT_NE(Out(f.dir, "counts.out").find("This computer's install id (to ask for its counts to be deleted): " +
                                          j["installId"].get<std::string>() + "\n"),
            std::string::npos)
      << Out(f.dir, "counts.out");

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command starts. With it there, the refusal is the whole output and no install id is shown.
  std::ofstream(f.data / "counts-refused") << "x";
  EXPECT_EQ(testing::Wait(Start(f.dir, {"-dir", f.data.string(), "counts", "status"}, "counts"), 10s), 0);
  EXPECT_EQ(Out(f.dir, "counts.out"),
            "Anonymous setup counts are never sent from this computer: the relay placed it in the EEA, the UK or "
            "Switzerland,\nwhere they need a yes first, so it deleted its install id and what waited.\n");
}

}  // namespace
}  // namespace quillmere::cmd
