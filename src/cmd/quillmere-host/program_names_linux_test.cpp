// The Windows program under wine as users whose names go past ASCII: each
// user has a wine prefix of its own, made with that USER, so that the profile
// is C:\users\<name>, and every row below runs once in each. A row checks one
// road through the program that carries the profile's folders: where its
// files land, and that no folder under another, garbled, name appears beside
// the profile.
//
// scripts/test-windows.sh makes the prefixes, each in QM_WINE_USERS_HOME/<label>
// for the users of its wine_users, which are the users below, and names the
// programs: QM_WINDOWS_PROGRAM and QM_WINDOWS_APP, the program and its windowed
// build, and QM_WINDOWS_CHAIN_PROGRAM, the test build whose update key the
// tests hold. A new row is one more TEST_P of ProgramNames: it starts the
// program with Wine() or StartWine(), finds the user's folders with Profile(),
// DataDir() and AsWindows(), and the fixture checks after it that the
// profile's folder is the only one.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_direct_testing.h"
#include "cmd/quillmere-host/program_files_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/unicode.h"
#include "core/crypto/hash.h"
#include "core/protocol/kinds.h"
#include "net/update/signer_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct User {
  const char* label;  // for the test's name and its prefix's folder: ASCII
  const char* name;   // as the profile's folder spells it
};
void PrintTo(const User& u, std::ostream* out) { *out << u.label; }

const User kUsers[] = {{"Accented", "J\u00fcrgen"}, {"Japanese", "\u5c71\u7530\u592a\u90ce"}};

// A program file of the build, named by the variable; empty when none.
fs::path BuiltProgram(const char* variable) {
  const char* p = std::getenv(variable);
  return p != nullptr && *p != 0 && fs::exists(p) ? fs::path(p) : fs::path();
}

class ProgramNames : public ::testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    user_ = GetParam();
    const char* home = std::getenv("QM_WINE_USERS_HOME");
    program_ = BuiltProgram("QM_WINDOWS_PROGRAM");
    if (home == nullptr || *home == 0 || program_.empty()) {
      GTEST_SKIP() << "QM_WINE_USERS_HOME and QM_WINDOWS_PROGRAM name no wine prefixes and program "
                      "(scripts/test-windows.sh does)";
    }
    prefix_ = fs::path(home) / user_.label;
    ASSERT_TRUE(fs::exists(prefix_ / ".quillmere-ready"))
        << "no wine prefix for " << user_.name << " in " << prefix_ << ": the users of the test and of "
        << "scripts/test-windows.sh's wine_users are the same";
    ASSERT_TRUE(fs::is_directory(Profile())) << Profile();
    // Wine links the profile's Downloads, Desktop and Documents to this machine's home: the profile gets folders of
    // its own, so what a phone sends stays in the prefix.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Profile(), ec)) {
      if (!e.is_symlink()) continue;
      fs::remove(e.path());
      fs::create_directory(e.path());
    }
    users_before_ = UserFolders();
    set_up_ = true;
  }
  void TearDown() override {
    if (!set_up_) return;
    StopAll();
    // Whatever the row's programs left running in the prefix ends with its wine server.
    (void)testing::Finish(testing::Spawn({"wineserver", "-k"}, Env(), ""));
    // The text of a path read in the ANSI code page names a folder of its own beside the profile.
    EXPECT_EQ(UserFolders(), users_before_);
  }

  // The user's profile and data folder as this machine reaches them.
  fs::path Profile() const { return prefix_ / "drive_c" / "users" / base::PathFromText(user_.name); }
  fs::path DataDir() const { return Profile() / "AppData" / "Local" / "Quillmere"; }
  // A path of the prefix's drive C: as the program names it.
  std::string AsWindows(const fs::path& in_drive_c) const {
    std::string rest = base::PathText(in_drive_c.lexically_relative(prefix_ / "drive_c"));
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return "C:\\" + rest;
  }

  // The environment of the user's wine: the prefix, the name wine gives the
  // profile, and UTF-8 for the names wine reads from Linux.
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"WINEPREFIX=" + base::PathText(prefix_), "USER=" + std::string(user_.name),
                               "LOGNAME=" + std::string(user_.name), "LC_ALL=C.UTF-8", "WINEDEBUG=-all"});
    return more;
  }
  // The words under the user's wine, the output in the test's name.out; the status, or -2 past `within`.
  int Wine(std::vector<std::string> words, const std::string& name, base::Duration within,
           const std::vector<std::string>& env = {}, const fs::path& input = {}) {
    words.insert(words.begin(), "wine");
    return testing::Wait(testing::Spawn(words, Env(env), base::PathText(temp_.path() / (name + ".out")),
                                        input.empty() ? "" : base::PathText(input)),
                         within);
  }
  // The same, left running until the row ends or StopAll.
  void StartWine(std::vector<std::string> words, const std::string& name) {
    words.insert(words.begin(), "wine");
    started_.push_back(testing::Spawn(words, Env(), base::PathText(temp_.path() / (name + ".out"))));
  }
  void StopAll() {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    started_.clear();
  }
  std::string Out(const std::string& name) const {
    return base::ReadFile(temp_.path() / (name + ".out")).value_or("");
  }
  // A host of the user's own on a free port (and assistants' HTTP port, 0 for none), its data folder the user's
  // default one; whether it came up.
  ::testing::AssertionResult StartHost(int port, int mcp_port = 0) {
    // A row before may have left its host's record behind when its wine server ended it.
    std::error_code ec;
    fs::remove(DataDir() / "running.json", ec);
    StartWine({base::PathText(program_), "-relay", "", "-port", std::to_string(port), "-mcp-port",
               std::to_string(mcp_port), "-no-window", "-name", "Named PC", "run"},
              "run");
    // Wine takes its time to start a program.
    if (base::Eventually([&] { return fs::exists(DataDir() / "running.json"); }, 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no running.json in " << DataDir() << ":\n" << Out("run");
  }

  // A phone paired by the code the user's `pair` shows, the device with every byte `seed`.
  std::unique_ptr<host::Phone> PairedPhone(int port, uint8_t seed) {
    if (Wine({base::PathText(program_), "-relay", "", "-port", std::to_string(port), "pair", "--for", "10m"}, "pair",
             60s) != 0) {
      ADD_FAILURE() << Out("pair");
      return nullptr;
    }
    auto code = base::ReadFile(DataDir() / "pairing-code");
    if (!code) {
      ADD_FAILURE() << code.error().message();
      return nullptr;
    }
    std::erase_if(*code, [](char c) { return c == '-' || c == '\n'; });
    return testing::PhoneWithCode(*code, port, seed);
  }

  std::set<std::string> UserFolders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix_ / "drive_c" / "users", ec)) {
      out.insert(base::PathText(e.path().filename()));
    }
    return out;
  }

  User user_;
  fs::path prefix_;
  fs::path program_;
  base::TempDir temp_{"qm-program-names"};

 private:
  bool set_up_ = false;
  std::set<std::string> users_before_;
  std::vector<pid_t> started_;
};

TEST_P(ProgramNames, APhonePairsAndLinksWithTheStoreInTheProfile) {
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(StartHost(port));
  auto phone = PairedPhone(port, 0x4a);
  for (const char* file : {"pairing.json", "pairing-code", "running.json"}) {
    EXPECT_TRUE(fs::exists(DataDir() / file)) << file;
  }
  ASSERT_TRUE(phone) << Out("run");
  auto hello = phone->NextOf(protocol::kHello, 20s);
  ASSERT_TRUE(hello) << Out("run");
  EXPECT_NE(std::string(base::AsText(hello->payload())).find("\"name\":\"Named PC\""), std::string::npos);
  const base::Bytes key = phone->key;
  phone.reset();

  // Paired for good: the store in the profile knows the phone when it links again.
  wire::DeviceId id{};
  id.fill(0x4a);
  EXPECT_NE(base::ReadFile(DataDir() / "pairing.json").value_or("").find(base::HexEncode(id)), std::string::npos);
  std::unique_ptr<host::Phone> again;
  ASSERT_TRUE(base::Eventually([&] { return (again = host::Phone::Dial(port)) != nullptr; }, 10s));
  auto known = wire::ClientHandshake::KnownDevice(id, key);
  ASSERT_TRUE(known);
  ASSERT_TRUE(again->Link(*known)) << again->last_error.message() << Out("run");
  EXPECT_TRUE(again->NextOf(protocol::kHello, 20s)) << Out("run");
}

// What the phone, an assistant and an agent name under the profile: a phone's file lands in the profile's Downloads
// under its own name, an assistant's send tool takes the file by the profile's path, and an agent's session whose
// status file is in the profile's .claude reaches the phone.
TEST_P(ProgramNames, FilesAndAgentsUnderTheProfileAreReached) {
  const fs::path helper = BuiltProgram("QM_WINDOWS_CHAIN_PROGRAM").parent_path() / "qm_chain_clipboard.exe";
  ASSERT_TRUE(fs::exists(helper)) << "QM_WINDOWS_CHAIN_PROGRAM names no build beside the chain's helper";
  const int port = testing::FreePort(), mcp_port = testing::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_GT(mcp_port, 0);
  ASSERT_TRUE(StartHost(port, mcp_port));
  auto phone = PairedPhone(port, 0x4b);
  ASSERT_TRUE(phone) << Out("run");
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1})");
  phone->Send(protocol::kFilesFirst + files::kFilesHello, "\x01");

  // The phone's file. The prefix outlives the run: an earlier run's copy would have the new one saved as "… 2.txt".
  fs::remove_all(Profile() / "Downloads" / "Quillmere");
  fs::remove_all(Profile() / ".claude");
  const std::string name = "\u30d5\u30a1\u30a4\u30eb.txt";
  const auto given = testing::GiveFile(*phone, 5, name, "notes for later\n", 30s);
  ASSERT_TRUE(given) << Out("run");
  EXPECT_EQ(given->status, files::kSavedOk);
  EXPECT_EQ(given->name, name);
  EXPECT_EQ(base::ReadFile(Profile() / "Downloads" / "Quillmere" / base::PathFromText(name)).value_or(""),
            "notes for later\n")
      << Out("run");

  // The assistant's, from a program of the user (the host lets its own user's connections in alone).
  const std::string sent(20'000, 's');
  ASSERT_TRUE(base::WriteFileAtomic(Profile() / base::PathFromText(name), sent, 0644));
  const std::string named = "C:\\Users\\" + std::string(user_.name) + "\\" + name;
  std::ofstream(temp_.path() / "send.in")
      << R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_to_phone","arguments":{"files":[)"
      << base::Json(named).dump() << "]}}}";
  const std::string token(base::TrimSpace(base::ReadFile(DataDir() / "mcp-token").value_or("")));
  const pid_t post = testing::Spawn({"wine", base::PathText(helper), "post", std::to_string(mcp_port), token}, Env(),
                                    base::PathText(temp_.path() / "send.out"), base::PathText(temp_.path() / "send.in"));
  const testing::TakenFile taken = testing::TakeFile(*phone, 60s, 20s);
  EXPECT_EQ(testing::Wait(post, 60s), 0) << Out("send");
  EXPECT_NE(Out("send").find("Sending 1 file(s)"), std::string::npos) << Out("send") << Out("run");
  EXPECT_TRUE(taken.done) << Out("send") << Out("run");
  ASSERT_TRUE(taken.offer);
  EXPECT_EQ(taken.offer->name, name);
  EXPECT_EQ(taken.bytes, sent);

  // The agent's: a Claude Code session with no terminal, known by its status file, which a process of the user's
  // stands in for.
  StartWine({base::PathText(helper), "stay"}, "agent");
  int agent = 0;
  ASSERT_TRUE(base::Eventually([&] { return (agent = std::atoi(Out("agent").c_str())) > 0; }, 60s)) << Out("agent");
  const fs::path sessions = Profile() / ".claude" / "sessions";
  fs::create_directories(sessions);
  const base::Json status = {{"pid", agent},
                             {"sessionId", "s-profile"},
                             {"cwd", "C:\\Users\\" + std::string(user_.name) + "\\notes"},
                             {"kind", "bg"},
                             {"status", "busy"},
                             {"name", "Tidy the notes"}};
  ASSERT_TRUE(base::WriteFileAtomic(sessions / (std::to_string(agent) + ".json"), status.dump(), 0644));
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  const base::Json found = testing::NextWhere(
      *phone, protocol::kAgentSessions,
      [](const base::Json& j) { return j.dump().find("Tidy the notes") != std::string::npos; }, 30s);
  EXPECT_TRUE(found.is_object()) << "no snapshot with the profile's session:\n" << Out("run");
}

TEST_P(ProgramNames, ThePerUserInstallAndUninstallWorkInTheProfile) {
  const fs::path app = BuiltProgram("QM_WINDOWS_APP");
  ASSERT_FALSE(app.empty()) << "QM_WINDOWS_APP names no windowed program";
  // The installed app starts at the end of the install: it finds this host on the user's data folder and leaves
  // it to serve, so no test's program takes the default ports.
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(StartHost(port));
  // The download, as a test computer runs it: from its test place, answered, and with no release to get.
  const fs::path place = prefix_ / "drive_c" / "quillmere" / "check";
  fs::create_directories(place);
  const fs::path installer = place / "quillmere-setup.exe";
  fs::copy_file(app, installer, fs::copy_options::overwrite_existing);
  EXPECT_EQ(Wine({AsWindows(installer)}, "install", 120s,
                 {"QUILLMERE_NO_COUNTS=1", "QUILLMERE_SETUP_ANSWER=yes", "QUILLMERE_FROM=file:///Z:/qm-no-release"}),
            0)
      << Out("install");
  const fs::path folder = Profile() / "AppData" / "Local" / "Programs" / "Quillmere";
  const std::string log = base::ReadFile(DataDir() / "install.log").value_or("");
  EXPECT_TRUE(fs::exists(folder / "Quillmere.exe")) << log;
  EXPECT_NE(log.find("installer: installed in " + AsWindows(folder)), std::string::npos) << log;

  // Uninstalled from a program elsewhere, the user's known folder is the one it acts on, so its folder goes at
  // once (wine's PowerShell, which takes away a folder that holds the running program, does nothing); the data
  // folder goes too, once no host holds it. Quiet: under wine no program has a console window, and what it says
  // would wait in a box.
  StopAll();
  EXPECT_EQ(Wine({base::PathText(program_), "uninstall", "--quiet"}, "uninstall", 60s), 0) << Out("uninstall");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_P(ProgramNames, UpdateDownloadsIntoTheProgramsFolder) {
  const fs::path chain = BuiltProgram("QM_WINDOWS_CHAIN_PROGRAM");
  ASSERT_FALSE(chain.empty()) << "QM_WINDOWS_CHAIN_PROGRAM names no test build";
  const fs::path next = chain.parent_path() / "qm_chain_program_next.exe";
  ASSERT_TRUE(fs::exists(next));
  // The test build, installed in the profile as a user's install puts it.
  const fs::path folder = Profile() / "AppData" / "Local" / "Programs" / "Quillmere";
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(chain, folder / "quillmere-host.exe");
  // The next build, published signed.
  const fs::path release = temp_.path() / "release";
  fs::create_directories(release);
  fs::copy_file(next, release / "quillmere-host.exe");
  const std::string bytes = base::ReadFile(next).value();
  update::File f;
  f.sha256 = base::HexEncode(crypto::Sha256({base::AsBytes(bytes)}));
  f.size = int64_t(bytes.size());
  f.url = "quillmere-host.exe";
  const update::testing::Signer signer(testing::ChainUpdateSeed());
  ASSERT_TRUE(base::WriteFileAtomic(release / "latest.json",
                                    signer.Latest(QM_BUILD + 1, {{"amd64", f}, {"amd64-cli", f}}, "1.108.1"), 0644));

  ASSERT_EQ(Wine({AsWindows(folder / "quillmere-host.exe"), "-dir", AsWindows(DataDir()), "-updates",
                  "file:///Z:" + base::PathText(release), "update"},
                 "update", 120s),
            0)
      << Out("update");
  EXPECT_NE(Out("update").find("Installed 1.108.1 (build " + std::to_string(QM_BUILD + 1) + ")"), std::string::npos)
      << Out("update");
  EXPECT_EQ(base::ReadFile(folder / "quillmere-host.exe").value_or(""), bytes);
  // The download took the program's place there, the build before kept beside it, and nothing else is left.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(base::PathText(e.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"quillmere-host.exe", "quillmere-host.exe.old"}));
}

INSTANTIATE_TEST_SUITE_P(Users, ProgramNames, ::testing::ValuesIn(kUsers),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillmere::cmd
