// The Windows service chain under wine, driven from this machine's side: the
// service "Quillmere", registered by the program's own `service install` and
// started by wine's service manager, keeps its session host, which keeps the
// user's worker joined over the worker pipe. A phone pairs with the session
// host and uses the worker's features through it; assistants reach the
// worker's tools; a signed update is noticed by the session host and the
// chain runs on the new build; stopping the service leaves no process.
//
// The Windows programs are test builds (the session host counts as the
// system, as wine runs services as the user); QM_WINDOWS_CHAIN_PROGRAM names
// the first, and scripts/test-windows.sh sets it with its wine prefix and
// display. The figures of the chain are printed as "chain figure:" lines.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/home.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/unicode.h"
#include "cmd/quillmere-host/program_direct_testing.h"
#include "cmd/quillmere-host/program_files_testing.h"
#include "cmd/quillmere-host/program_relay_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "features/apps/service.h"
#include "core/crypto/hash.h"
#include "features/files/messages.h"
#include "core/protocol/kinds.h"
#include "net/update/signer_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The seed of the test builds' update key (its public half is QM_CHAIN_UPDATE_KEY of the build).
constexpr const char* kUpdateSeed = "821e804762a6fa87a051ea2d9d525c3252ffbfd640557bfd69a4017984204f28";

base::Json JsonOf(const std::optional<wire::Opened>& r) {
  if (!r) return nullptr;
  return base::ParseJson(base::AsText(r->payload())).value_or(nullptr);
}

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whether the process is a wine program of the prefix: its WINEPREFIX names
// that folder; without one, its working folder is in the prefix's drive, or the
// prefix is wine's default one. A process whose environment can't be read
// (another user's) is in none of ours.
bool InPrefix(const fs::path& proc, const fs::path& prefix, bool default_prefix) {
  const auto env = base::ReadFile(proc / "environ");
  if (!env) return false;
  std::error_code ec;
  std::string_view rest = *env;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.starts_with("WINEPREFIX=")) return fs::equivalent(fs::path(entry.substr(11)), prefix, ec);
  }
  const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
  const fs::path drive = fs::weakly_canonical(prefix / "drive_c", ec);
  if (!cwd.empty() && !drive.empty() && (cwd / "").native().starts_with((drive / "").native())) return true;
  return default_prefix;
}

// The Linux processes that wine runs for the installed program in the test's
// prefix, by their Windows command line (wine shows it as the process's own):
// another prefix's (another run's, or another user's) install has the same one.
std::vector<std::pair<pid_t, std::string>> ProgramProcesses(const fs::path& prefix, bool default_prefix) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string line = base::ReadFile(e.path() / "cmdline").value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.rfind("C:\\Program Files\\Quillmere\\quillmere-host.exe", 0) != 0) continue;
    if (InPrefix(e.path(), prefix, default_prefix)) out.emplace_back(std::stoi(name), line);
  }
  return out;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as its number.
long StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

bool PortOpen(int port) {
  return static_cast<bool>(wire::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port), 1s));
}

// The wine prefix the run uses and the folders of the service and the user in it.
struct Prefix {
  fs::path root;
  bool named = false;  // by WINEPREFIX, rather than wine's default
  std::string user;
  fs::path DataDir() const { return root / "drive_c" / "ProgramData" / "Quillmere"; }
  fs::path UserDir() const { return root / "drive_c" / "users" / user / "AppData" / "Local" / "Quillmere"; }
  std::string UserDirText() const { return "C:\\users\\" + user + "\\AppData\\Local\\Quillmere"; }
  fs::path Installed() const { return root / "drive_c" / "Program Files" / "Quillmere" / "quillmere-host.exe"; }
  static constexpr const char* kInstalledText = "C:\\Program Files\\Quillmere\\quillmere-host.exe";
};

class ProgramChain : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("QM_WINDOWS_CHAIN_PROGRAM");
    if (exe == nullptr || *exe == 0 || !fs::exists(exe)) {
      GTEST_SKIP() << "QM_WINDOWS_CHAIN_PROGRAM names no Windows program (scripts/test-windows.sh does)";
    }
    program_ = exe;
    const char* prefix = std::getenv("WINEPREFIX");
    prefix_.named = prefix != nullptr && *prefix != 0;
    prefix_.root = prefix_.named ? fs::path(prefix) : base::HomeFolder() / ".wine";  // wine's default
    const passwd* pw = getpwuid(getuid());
    prefix_.user = pw != nullptr ? pw->pw_name : "root";
    ASSERT_TRUE(fs::exists(prefix_.root / "drive_c")) << prefix_.root;
    // A service left by an interrupted run goes first, with its folder.
    (void)Wine({program_.string(), "service", "uninstall", "--purge"}, "uninstall-before", 60s);
    Gone(20s);
  }
  void TearDown() override {
    if (!cannot_.empty()) {
      std::string steps;
      for (const std::string& c : cannot_) steps += (steps.empty() ? "" : "; ") + c;
      std::cout << "chain: steps wine cannot run, skipped: " << steps << "\n";
    }
    if (program_.empty()) return;
    (void)Wine({program_.string(), "service", "uninstall", "--purge"}, "uninstall", 60s);
    Gone(20s);
  }

  // wine with the words, its output in the temporary folder's name.out; the
  // exit status, or -2 when it ran longer than within.
  int Wine(std::vector<std::string> words, const std::string& name, base::Duration within,
           const std::vector<std::string>& env = {}, const std::string& input = "") {
    words.insert(words.begin(), "wine");
    return testing::Wait(testing::Spawn(words, env, (temp_.path() / (name + ".out")).string(), input), within);
  }
  std::string Out(const std::string& name) const { return base::ReadFile(temp_.path() / (name + ".out")).value_or(""); }
  std::string Win(const fs::path& p) const { return testing::Build{"windows", "", true}.PathFor(p); }

  std::string HostLog() const { return base::ReadFile(prefix_.DataDir() / "host.log").value_or(""); }
  std::string WorkerLog() const { return base::ReadFile(prefix_.UserDir() / "worker.log").value_or(""); }
  // Whether the worker could not make the local socket (the line it logs
  // names the socket's file): wine has no Unix-domain sockets. The step that
  // needs the socket is then left out, and said so at the end.
  bool NoSocket(const std::string& socket, const std::string& step) {
    std::istringstream log(WorkerLog());
    bool failed = false;
    for (std::string line; !failed && std::getline(log, line);) {
      // "socket <path>": the socket could not even be made (a failure to listen on it says "listen unix").
      failed = line.find("won't reach this host: socket C:\\") != std::string::npos &&
               line.find("\\" + socket + ":") != std::string::npos;
    }
    if (!failed) return false;
    cannot_.push_back(step + ": wine has no Unix-domain sockets, so the worker has no " + socket);
    return true;
  }
  std::string Logs() const {
    return "service.log:\n" + base::ReadFile(prefix_.DataDir() / "service.log").value_or("") + "host.log:\n" +
           HostLog() + "worker.log:\n" + base::ReadFile(prefix_.UserDir() / "worker.log").value_or("");
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::vector<std::pair<pid_t, std::string>> Processes() const { return ProgramProcesses(prefix_.root, !prefix_.named); }
  // Whether no process of the program is left within the wait.
  bool Gone(base::Duration within) {
    return base::Eventually([&] { return Processes().empty(); }, within);
  }
  std::string Left() const {
    std::string out;
    for (const auto& [pid, line] : Processes()) out += std::to_string(pid) + ": " + line + "\n";
    return out;
  }

  // Starts the service through the service manager; how long until the link
  // port answers and until the worker joined the session host.
  struct Started {
    bool ok = false;
    double port_ms = 0, worker_ms = 0;
  };
  Started Start() {
    Started s;
    // The service opens the session host's log anew at each start.
    std::error_code ec;
    fs::remove(prefix_.DataDir() / "host.log", ec);
    const auto from = base::Clock::now();
    if (Wine({"sc", "start", "Quillmere"}, "sc-start", 60s) != 0) return s;
    bool port = false, worker = false;
    const auto until = from + 90s;
    while ((!port || !worker) && base::Clock::now() < until) {
      if (!port && PortOpen(port_)) {
        port = true;
        s.port_ms = Ms(base::Clock::now() - from);
      }
      if (!worker && Count(HostLog(), "host: the user's worker joined") > 0) {
        worker = true;
        s.worker_ms = Ms(base::Clock::now() - from);
      }
      std::this_thread::sleep_for(10ms);
    }
    s.ok = port && worker;
    return s;
  }
  bool Stop() {
    return Wine({"sc", "stop", "Quillmere"}, "sc-stop", 60s) == 0 && Gone(30s);
  }

  // The phone pairs with the session host by the code it offers; HELLO's words.
  std::unique_ptr<host::Phone> Pair(uint8_t seed, std::vector<std::string>* caps) {
    // `pair` opens pairing in the service's folder, as an administrator types it.
    EXPECT_EQ(Wine({Prefix::kInstalledText, "pair", "--for", "10m"}, "pair", 60s), 0) << Out("pair");
    std::string code = base::ReadFile(prefix_.DataDir() / "pairing-code").value_or("");
    std::erase_if(code, [](char c) { return c == '-' || c == '\n' || c == '\r'; });
    auto phone = testing::PhoneWithCode(code, port_, seed);
    if (!phone) return nullptr;
    const base::Json hello = JsonOf(phone->NextOf(protocol::kHello, 10s));
    if (hello.is_object() && hello["caps"].is_array()) *caps = hello["caps"].get<std::vector<std::string>>();
    return phone;
  }

  // A clipboard round trip from the phone through the computer's clipboard and back, n times; the median in ms.
  double ClipboardRoundTrips(host::Phone& phone, int n) {
    const pid_t echo = testing::Spawn({"wine", Clipboard(), "echo", std::to_string(n)}, {},
                                      (temp_.path() / "echo.out").string());
    std::this_thread::sleep_for(3s);  // wine starts the helper
    std::vector<double> trips;
    for (int i = 0; i < n; ++i) {
      const auto from = base::Clock::now();
      phone.Send(protocol::kPhoneClipboard, "ping-" + std::to_string(i));
      bool back = false;
      while (!back && base::Clock::now() - from < 20s) {
        auto r = phone.NextOf(protocol::kClipboard, 20s);
        if (!r) break;
        back = base::AsText(r->payload()) == "pong-" + std::to_string(i);
      }
      if (!back) break;
      trips.push_back(Ms(base::Clock::now() - from));
    }
    EXPECT_EQ(testing::Wait(echo, 30s), 0) << Out("echo");
    EXPECT_EQ(trips.size(), size_t(n)) << Logs();
    return Median(trips);
  }
  std::string Clipboard() const { return (program_.parent_path() / "qm_chain_clipboard.exe").string(); }

  base::TempDir temp_{"qm-program-chain"};
  // The service's link port and its worker's assistant port, free ones: other hosts may hold the usual ones.
  const int port_ = testing::FreePort(), mcp_port_ = testing::FreePort();
  std::vector<std::string> cannot_;  // the steps wine cannot run, and why
  fs::path program_;
  Prefix prefix_;
};

std::string Call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

TEST_F(ProgramChain, TheServiceKeepsTheSessionHostAndTheWorkerAndAPhoneUsesTheWorkersFeatures) {
  const fs::path dir = temp_.path();
  const fs::path release = dir / "release";
  fs::create_directories(release);

  // The tests' relay for the service's room (its store made here first), trusted by wine's programs: the session
  // host sends its install counts there.
  testing::TrustedRelay relay(dir, prefix_.DataDir());
  const testing::WineTrust trust(relay.cert.ca_pem);
  ASSERT_TRUE(trust.ok());

  // Installed by the program's own command, started by wine's service manager.
  const int installed = Wine({program_.string(), "-port", std::to_string(port_), "-mcp-port", std::to_string(mcp_port_),
                              "-relay", relay.base(), "-name", "Chain PC",
                              "-updates", "file:///" + Win(release).substr(0, 2) + "/" + [&] {
                                std::string p = Win(release).substr(3);
                                std::replace(p.begin(), p.end(), '\\', '/');
                                return p;
                              }(),
                              "service", "install"},
                             "install", 120s);
  ASSERT_EQ(installed, 0) << Out("install") << Logs();
  EXPECT_NE(Out("install").find("The Quillmere service is installed and running."), std::string::npos) << Out("install");
  ASSERT_TRUE(fs::exists(prefix_.Installed()));
  ASSERT_TRUE(base::Eventually([&] { return HostLog().find("host: the user's worker joined") != std::string::npos; },
                               90s))
      << Logs();

  // Start-up figures: the service's start to the link port and to the joined worker, five times.
  std::vector<double> to_port, to_worker;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Stop()) << "left running:\n" << Left() << Logs();
    const Started s = Start();
    ASSERT_TRUE(s.ok) << Logs();
    to_port.push_back(s.port_ms);
    to_worker.push_back(s.worker_ms);
  }
  // The session host counts the install as a plain host does: its folder is the service's own, no test's.
  ASSERT_TRUE(relay.WaitFor([&] { return !relay.events_requests.empty(); }, 60s)) << Logs();
  {
    std::lock_guard lock(relay.mu);
    const base::Json sent = base::ParseJson(relay.events_requests[0].body).value_or(nullptr);
    ASSERT_TRUE(sent.is_object() && sent["events"].is_array() && !sent["events"].empty()) << relay.events_requests[0].body;
    EXPECT_EQ(sent["events"][0]["name"], "computer_first_open");
    EXPECT_EQ(sent["events"][0]["props"]["edition"], "windows");
  }

  // An administrator's `mcp --help` where the service is installed: the service's folder is its default, so the
  // command line it shows names no folder (the user's own is where the worker's tools are).
  ASSERT_EQ(Wine({Prefix::kInstalledText, "mcp", "--help"}, "mcp-help", 60s), 0) << Out("mcp-help");
  EXPECT_EQ(Out("mcp-help").find("-dir"), std::string::npos) << Out("mcp-help");

  std::cout << "chain figure: service start to the link port open " << Median(to_port)
            << " ms, to the worker linked " << Median(to_worker) << " ms (median of 5, wine's sc start included)\n";

  // The three processes, each in its role.
  const auto running = Processes();
  pid_t session_host = 0, worker = 0;
  for (const auto& [pid, line] : running) {
    if (line.find(" service host ") != std::string::npos) session_host = pid;
    if (line.find(" service worker ") != std::string::npos) worker = pid;
  }
  EXPECT_EQ(running.size(), 3u) << Left();
  ASSERT_NE(session_host, 0) << Left();
  ASSERT_NE(worker, 0) << Left();

  // The phone pairs with the session host, whose HELLO adds the worker's words.
  std::vector<std::string> caps;
  auto phone = Pair(0x61, &caps);
  ASSERT_TRUE(phone) << Logs();
  for (const char* word : {"agentSessions", "agentGuard"}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), word), caps.end()) << word << " not among the worker's words";
  }
  phone->Send(protocol::kClientInfo, R"({"name":"chain-phone","maxPixels":2088960,"agentSessions":1})");

  // The agent sessions list comes from the worker.
  const base::Json sessions = JsonOf(phone->NextOf(protocol::kAgentSessions, 20s));
  EXPECT_TRUE(sessions.is_object() && sessions.contains("guard")) << sessions.dump() << Logs();

  // The clipboard both ways.
  phone->Send(protocol::kPhoneClipboard, "from the phone");
  EXPECT_TRUE(base::Eventually(
      [&] { return Wine({Clipboard(), "get"}, "clip-get", 30s) == 0 && Out("clip-get") == "from the phone"; }, 30s))
      << Out("clip-get") << Logs();
  ASSERT_EQ(Wine({Clipboard(), "set", "from the PC"}, "clip-set", 30s), 0);
  bool copied = false;
  for (auto r = phone->NextOf(protocol::kClipboard, 15s); r && !copied; r = copied ? r : phone->NextOf(protocol::kClipboard, 15s)) {
    copied = base::AsText(r->payload()) == "from the PC";
  }
  EXPECT_TRUE(copied) << Logs();
  const double chain_trip = ClipboardRoundTrips(*phone, 5);

  // The apps list.
  phone->Send(protocol::kWatchApps);
  const base::Json apps = JsonOf(phone->NextOf(protocol::kRunningApps, 20s));
  EXPECT_FALSE(apps.is_null()) << Logs();

  // A file from the phone lands in the user's downloads.
  phone->Send(protocol::kFilesFirst + files::kFilesHello, "\x01");
  const std::string sent(100'000, 'c');
  phone->Send(protocol::kFilesFirst + files::kOffer,
              files::Offer{5, sent.size(), files::kKindOther, 1, 0, 1, "chain.bin", "application/octet-stream"}.Encode());
  auto accept = phone->NextOf(protocol::kFilesOutFirst + files::kAccept, 20s);
  EXPECT_TRUE(accept) << Logs();
  for (size_t at = 0; accept && at < sent.size(); at += 16'000) {
    base::Bytes body = files::IdOffset(5, at);
    const size_t n = std::min<size_t>(16'000, sent.size() - at);
    body.insert(body.end(), sent.begin() + long(at), sent.begin() + long(at + n));
    phone->Send(protocol::kFilesFirst + files::kChunk, body);
  }
  {
    base::Bytes body(4);
    base::PutU32(body.data(), 5);
    const crypto::Digest256 digest = crypto::Sha256({base::AsBytes(sent)});
    body.insert(body.end(), digest.begin(), digest.end());
    phone->Send(protocol::kFilesFirst + files::kDone, body);
  }
  auto saved = accept ? phone->NextOf(protocol::kFilesOutFirst + files::kSaved, 20s) : std::nullopt;
  EXPECT_TRUE(saved && files::ReadIdByte(saved->payload())->value == files::kSavedOk) << Logs();
  const fs::path landed = prefix_.root / "drive_c" / "users" / prefix_.user / "Downloads" / "Quillmere" / "chain.bin";
  EXPECT_EQ(base::ReadFile(landed).value_or(""), sent) << landed;
  std::error_code ec;
  fs::remove(landed, ec);

  // A file from the computer (`send` of the worker's folder) reaches the phone.
  if (!NoSocket("send.sock", "a file sent from the computer with `send`")) {
    const std::string content(50'000, 'w');
    ASSERT_TRUE(base::WriteFileAtomic(dir / "photo.jpg", content, 0644));
    const pid_t send = testing::Spawn({"wine", Prefix::kInstalledText, "-dir", prefix_.UserDirText(), "send",
                                       Win(dir / "photo.jpg")},
                                      {}, (dir / "send.out").string());
    const testing::TakenFile taken = testing::TakeFile(*phone, 60s, 10s);
    EXPECT_TRUE(taken.done) << base::ReadFile(dir / "send.out").value_or("") << Logs();
    EXPECT_EQ(taken.bytes, content);
    EXPECT_EQ(testing::Wait(send, 60s), 0) << base::ReadFile(dir / "send.out").value_or("");
  }

  // A guard question from an agent's hook, answered from the phone.
  if (!NoSocket("guard.sock", "a guard question from an agent's hook")) {
    std::ofstream(dir / "hook.in") << R"({"session_id":"s1","transcript_path":"","cwd":"C:\\proj","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf C:\\proj\\data"},"tool_use_id":"toolu_1"})";
    phone->Send(protocol::kAgentRequest, R"({"op":"guardSet","on":true,"timeout":60,"fallback":"deny"})");
    (void)phone->NextOf(protocol::kAgentResult, 20s);
    const pid_t hook = testing::Spawn({"wine", Prefix::kInstalledText, "-dir", prefix_.UserDirText(),
                                       "agent-hook", "--guard", "claude-code"},
                                      {}, (dir / "hook.out").string(), (dir / "hook.in").string());
    std::string asked, session;
    for (const auto until = base::Clock::now() + 60s; asked.empty() && base::Clock::now() < until;) {
      const base::Json list = JsonOf(phone->NextOf(protocol::kAgentSessions, 10s));
      if (!list.is_object() || !list.contains("sessions")) continue;
      for (const auto& s : list["sessions"]) {
        if (s.contains("guard") && s["guard"].is_object() && s["guard"]["id"].is_string()) {
          asked = s["guard"]["id"].get<std::string>();
          session = s["id"].get<std::string>();
        }
      }
    }
    EXPECT_FALSE(asked.empty()) << "no guard question reached the phone\n" << Logs();
    if (!asked.empty()) phone->AnswerGuard(session, asked, "allow");
    EXPECT_EQ(testing::Wait(hook, 90s), 0) << base::ReadFile(dir / "hook.out").value_or("");
    EXPECT_NE(base::ReadFile(dir / "hook.out").value_or("").find("\"permissionDecision\":\"allow\""), std::string::npos)
        << base::ReadFile(dir / "hook.out").value_or("");
  }

  // Threads and memory of the session host and the worker while the phone streams.
  const bool picture = static_cast<bool>(phone->NextOf(protocol::kVideoFrame, 20s));
  if (!picture && (HostLog().find("(encoder); trying again") != std::string::npos ||
                   HostLog().find("(no_video); trying again") != std::string::npos)) {
    cannot_.push_back("the picture: wine has no H.264 encoder of Media Foundation");
  } else {
    EXPECT_TRUE(picture) << Logs();
  }
  std::cout << "chain figure: while one phone streams, the session host has " << StatusField(session_host, "Threads")
            << " threads and " << StatusField(session_host, "VmRSS") / 1024 << " MiB resident, the worker "
            << StatusField(worker, "Threads") << " threads and " << StatusField(worker, "VmRSS") / 1024
            << " MiB (wine's own threads included)\n";

  // An assistant over the stdio bridge and over HTTP reaches the worker's tools.
  // The worker keeps its files in the user's data folder (its pairing store alone in "worker").
  const std::string worker_dir = prefix_.UserDirText();
  std::ofstream(dir / "assistant.in")
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"chain-assistant","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
      << Call(2, "list_phones", "{}") << "\n";
  if (!NoSocket("mcp.sock", "an assistant over the stdio bridge `mcp`")) {
    EXPECT_EQ(Wine({Prefix::kInstalledText, "-dir", worker_dir, "mcp"}, "bridge", 60s, {}, (dir / "assistant.in").string()),
              0);
    EXPECT_NE(Out("bridge").find("\"id\":2,\"result\""), std::string::npos) << Out("bridge") << Logs();
    EXPECT_NE(Out("bridge").find("\"linked\":true"), std::string::npos) << Out("bridge");
  }
  const std::string token(
      base::TrimSpace(base::ReadFile(prefix_.UserDir() / "mcp-token").value_or("")));
  // From a program of the user under wine: the host lets in its own user's connections alone.
  std::ofstream(dir / "status.in") << Call(3, "get_computer_status", "{}");
  const int posted =
      Wine({Clipboard(), "post", std::to_string(mcp_port_), token}, "http", 60s, {}, (dir / "status.in").string());
  EXPECT_TRUE(posted == 0 && Out("http").rfind("HTTP/1.1 200", 0) == 0) << Out("http") << Logs();
  EXPECT_NE(Out("http").find("\"id\":3,\"result\""), std::string::npos) << Out("http");
  // The worker's tools name the phone as it introduced itself.
  std::ofstream(dir / "phones.in") << Call(4, "list_phones", "{}");
  EXPECT_EQ(Wine({Clipboard(), "post", std::to_string(mcp_port_), token}, "phones", 60s, {}, (dir / "phones.in").string()),
            0);
  EXPECT_NE(Out("phones").find("chain-phone"), std::string::npos) << Out("phones") << Logs();
  EXPECT_EQ(Out("phones").find("the phone "), std::string::npos) << Out("phones");

  phone.reset();

  // The same clipboard round trip on a plain `run` under wine, for the ratio.
  {
    const fs::path data = dir / "plain";
    const int port = testing::FreePort();
    const pid_t plain = testing::Spawn({"wine", program_.string(), "-dir", Win(data), "-port", std::to_string(port),
                                        "-relay", "", "-mcp-port", "0", "-name", "Plain PC", "run"},
                                       {}, (dir / "plain.out").string());
    testing::Reaped reaped{plain};
    // A first run listens and shows its code before its face opens pairing: a phone that dials in
    // between is refused, so the phone waits for the window as well.
    ASSERT_TRUE(base::Eventually([&] {
      return PortOpen(port) && fs::exists(data / "pairing-code") && fs::exists(data / "pairing-open");
    }, 90s)) << base::ReadFile(dir / "plain.out").value_or("");
    std::string code = base::ReadFile(data / "pairing-code").value_or("");
    std::erase_if(code, [](char c) { return c == '-' || c == '\n' || c == '\r'; });
    auto direct = testing::PhoneWithCode(code, port, 0x62);
    ASSERT_TRUE(direct) << base::ReadFile(dir / "plain.out").value_or("");
    direct->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");
    const double plain_trip = ClipboardRoundTrips(*direct, 5);
    std::cout << "chain figure: a phone's clipboard round trip " << chain_trip << " ms through the session host and "
              << "the worker, " << plain_trip << " ms on a plain run (ratio " << (plain_trip > 0 ? chain_trip / plain_trip : 0)
              << ", median of 5)\n";
    direct.reset();
    kill(plain, SIGTERM);
    (void)testing::Wait(plain, 20s);
  }

  // A signed update: the session host sees its new build, ends with 75, and the service runs the new build.
  const fs::path next = program_.parent_path() / "qm_chain_program_next.exe";
  ASSERT_TRUE(fs::exists(next));
  fs::copy_file(next, release / "quillmere-host.exe", fs::copy_options::overwrite_existing);
  const std::string bytes = base::ReadFile(next).value_or("");
  update::File f;
  f.sha256 = base::HexEncode(crypto::Sha256({base::AsBytes(bytes)}));
  f.size = bytes.size();
  f.url = "quillmere-host.exe";
  update::Key seed{};
  const auto seed_bytes = base::HexDecode(kUpdateSeed).value();
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  const update::testing::Signer signer(seed);
  const int next_build = QM_BUILD + 1;
  ASSERT_TRUE(base::WriteFileAtomic(release / "latest.json",
                                    signer.Latest(next_build, {{"amd64", f}, {"amd64-cli", f}}, "1.108.1"), 0644));
  const std::string updates = "file:///" + [&] {
    std::string p = Win(release);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  }();
  ASSERT_EQ(Wine({Prefix::kInstalledText, "-dir", worker_dir, "-updates", updates, "update"}, "update", 120s), 0)
      << Out("update");
  EXPECT_NE(Out("update").find("Installed 1.108.1 (build " + std::to_string(next_build) +
                               "). The service starts Quillmere again on it within a minute, once nothing is "
                               "streaming."),
            std::string::npos)
      << Out("update");
  EXPECT_TRUE(base::Eventually([&] { return HostLog().find("update: a new build is in place: starting again on it") !=
                                            std::string::npos; },
                               90s))
      << Logs();
  EXPECT_TRUE(base::Eventually(
      [&] {
        return base::ReadFile(prefix_.DataDir() / "service.log").value_or("").find(
                   "service: a new build is in place: starting again on it") != std::string::npos;
      },
      30s))
      << Logs();
  // Wine's service manager keeps no failure actions: where Windows starts the service again, the test does.
  (void)Gone(30s);
  if (Processes().empty()) (void)Start();
  ASSERT_TRUE(base::Eventually(
      [&] { return Count(HostLog(), "(build " + std::to_string(next_build) + ")") > 0 && PortOpen(port_); }, 90s))
      << Logs();

  // Stopping the service ends all three.
  ASSERT_TRUE(Stop()) << "left running:\n" << Left() << Logs();
  EXPECT_NE(HostLog().find("quillmere-host: asked to stop"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace quillmere::cmd
