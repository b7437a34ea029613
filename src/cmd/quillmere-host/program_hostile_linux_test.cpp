// The built program against hostile input, under the sanitizers of the
// test build: JSON far deeper, larger or more broken than anything the
// system writes, in every record a paired phone sends, on the local sockets
// and on the guard hook's standard input; and FIFOs, folders and devices
// where the host reads a file of the user's folders.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/guard/settings.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/planted_json_testing.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/protocol/kinds.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Nested(size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// The payloads every JSON reader of the host meets: deep in every shape,
// large, and broken. The deep ones come first: a link that types what it is
// sent refuses them before it is busy typing.
struct Payload {
  const char* what;
  std::string text;
  bool deep;  // nested past what the system reads
};
std::vector<Payload> HostilePayloads() {
  std::string many = "[";
  for (int i = 0; i < 250000; ++i) many += i ? ",0" : "0";
  many += "]";
  return {
      {"a list 100000 deep", Nested(100000, "[", "", "]"), true},
      {"an object 50000 deep", Nested(50000, "{\"a\":", "1", "}"), true},
      {"deep in a member", "{\"name\":\"x\",\"settings\":" + Nested(100000, "[", "", "]") + "}", true},
      {"unclosed lists, 100000 deep", std::string(100000, '['), true},
      {"unclosed, 100000 deep", std::string(100000, '{') , false},
      {"at the limit", Nested(base::kJsonMostDepth - 1, "{\"k\":", "[]", "}"), false},
      {"a quarter of a million numbers", many, false},
      {"a 4 MiB text", "{\"name\":\"" + std::string(4 << 20, 'x') + "\"}", false},
      {"cut short", "{\"name\":\"x\",\"settings\":{\"video\":", false},
      {"not UTF-8", "{\"name\":\"\xff\xfe\"}", false},
      {"not JSON", "nul", false},
      {"empty", "", false},
  };
}

// The kinds a phone sends (DIRECT_SWITCH aside: it holds the reads until a
// move that never comes).
std::vector<uint8_t> PhoneKinds() {
  std::vector<uint8_t> kinds = {0x40, 0x41, 0x42, 0x43, 0x44, 0x47, 0x48, 0x49, 0x4C, 0x5D, 0x90, 0x91, 0x92,
                                0x93, 0x94, 0x9A, 0x9B, 0x9E, 0xA0, 0xA3};
  for (uint8_t k = 0x50; k <= 0x5A; ++k) kinds.push_back(k);
  for (uint8_t k = 0x70; k <= 0x7F; ++k) kinds.push_back(k);
  for (uint8_t k = 0x80; k <= 0x8E; ++k) kinds.push_back(k);
  return kinds;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    data_ = dir_ / "data";
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".claude" / "projects" / "p");
    fs::create_directories(data_);
    port_ = testing::FreePort();
    ASSERT_GT(port_, 0);
  }

  // The host on the virtual screen, with the fixture's home as the user's.
  pid_t StartHost() {
    return testing::StartHost(dir_, data_, port_,
                              {.name = "Hostile PC",
                               .env = {"HOME=" + home_.string(), "CLAUDE_CONFIG_DIR", "CODEX_HOME",
                                       "QUILLMERE_CLAUDE_DIRS", "QUILLMERE_CODEX_DIRS"}});
  }
  std::string Log() { return testing::HostLog(dir_); }
  // The host has announced itself and listens on its port (it announces itself first).
  ::testing::AssertionResult Serving() {
    auto made = testing::HostMade(dir_, {data_ / "running.json"}, 20s);
    if (!made) return made;
    return testing::HostLogged(dir_, "host: listening on :" + std::to_string(port_), 20s);
  }

  // A command on the fixture's data folder ends with 0 or 1 and no crash, whatever the folder holds.
  void CommandEnds(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"-dir", data_.string()};
    all.insert(all.end(), words.begin(), words.end());
    const int status =
        testing::Wait(testing::StartProgram(dir_, all, "command", {.env = {"HOME=" + home_.string()}}), 20s);
    const std::string err = base::ReadFile(dir_ / "command.err").value_or("");
    EXPECT_TRUE(status == 0 || status == 1) << words[0] << " ended with " << status << ": " << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << words[0] << ": " << err;
  }

  const base::TempDir temp_{"qm-hostile"};
  fs::path dir_, data_, home_;
  int port_ = 0;
};

// A phone of the device `seed` linked again with the key PAIRED gave.
std::unique_ptr<host::Phone> Relink(int port, uint8_t seed, const base::Bytes& key) {
  auto phone = host::Phone::Dial(port);
  if (!phone) return nullptr;
  wire::DeviceId id{};
  id.fill(seed);
  auto client = wire::ClientHandshake::KnownDevice(id, key);
  if (!client || !phone->Link(*client)) return nullptr;
  auto hello = phone->NextOf(protocol::kHello, 10s);
  return hello ? std::move(phone) : nullptr;
}

// The kinds whose text the host types, every character of it: typing megabytes takes the virtual screen minutes.
bool Typed(int kind) { return kind == protocol::kText || kind == protocol::kPasteText; }

// Whether the host answers the ping "hostile!" on the link: every record before it was handled.
bool Answered(host::Phone& phone, base::Duration within) {
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    auto r = phone.Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
    if (!r) return false;
    if (r->kind == protocol::kPong && base::AsText(r->payload().first(8)) == "hostile!") return true;
  }
  return false;
}

// The phone's kinds in groups, each against a host of its own so that the groups run side by side; a typed kind,
// whose link stays busy typing, is a group of its own.
std::vector<std::vector<int>> KindGroups() {
  std::vector<std::vector<int>> groups;
  std::vector<int> rest;
  for (const uint8_t k : PhoneKinds()) {
    if (Typed(k)) {
      groups.push_back({k});
    } else {
      rest.push_back(k);
    }
  }
  for (size_t at = 0; at < rest.size(); at += 2) {
    groups.emplace_back(rest.begin() + at, rest.begin() + std::min(at + 2, rest.size()));
  }
  return groups;
}

class HostileRecords : public Hostile, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(HostileRecords, EveryKindTakesDeepHugeAndBrokenJsonAndTheHostServesOn) {
  const pid_t host = StartHost();
  testing::Reaped reaped{host};
  ASSERT_TRUE(Serving());
  auto phone = testing::PairedPhone(dir_, data_, port_, 0x31);
  ASSERT_TRUE(phone);
  const base::Bytes key = phone->key;
  ASSERT_TRUE(phone->NextOf(protocol::kHello, 10s));
  phone->Send(protocol::kClientInfo, base::WriteJson(base::Json{{"name", "Hostile phone"}}));

  int deep_sent = 0;
  const auto payloads = HostilePayloads();
  std::vector<std::unique_ptr<host::Phone>> busy;
  for (const int kind : GetParam()) {
    // The phone reads what the host sends (the picture, once a record made it
    // the watcher) while it sends, as a phone does.
    std::thread sender([&] {
      for (const auto& p : payloads) phone->Send(uint8_t(kind), p.text);
      phone->Send(protocol::kPing, "hostile!");
    });
    // A typed kind's link types megabytes, for minutes: the test waits on it only briefly.
    const bool answered = Answered(*phone, Typed(kind) ? 5s : 30s);
    sender.join();
    for (const auto& p : payloads) deep_sent += p.deep;
    if (!answered) {
      // The link may end; the host must not.
      ASSERT_EQ(waitpid(host, nullptr, WNOHANG), 0) << "the host ended after kind " << int(kind) << ": " << Log();
      // The busy link stays open, so that the host still reads what it was sent once it is done.
      busy.push_back(std::move(phone));
      phone = Relink(port_, 0x31, key);
      ASSERT_TRUE(phone) << "no link after kind " << int(kind) << ": " << Log();
    }
  }
  EXPECT_EQ(waitpid(host, nullptr, WNOHANG), 0) << Log();
  // Each deep record was refused with a line of its own (a link still typing reads on once it is done).
  auto refused = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("refused: invalid JSON: nested deeper than 512 levels", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  base::Eventually([&] { return refused() >= size_t(deep_sent); }, 30s);
  EXPECT_EQ(refused(), size_t(deep_sent)) << Log().substr(0, 4000);

  // A fresh phone still pairs.
  auto fresh = testing::PairedPhone(dir_, data_, port_, 0x32);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->NextOf(protocol::kHello, 10s));
  // A host still typing megabytes of text a phone sent stops typing when it is asked to stop.
  kill(host, SIGTERM);
  EXPECT_EQ(testing::Wait(host, 20s), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileRecords, ::testing::ValuesIn(KindGroups()),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                           return base::Sprintf("0x%02x_to_0x%02x", info.param.front(), info.param.back());
                         });

TEST_F(Hostile, TheLocalSocketsTakeDeepHugeAndBrokenLines) {
  const pid_t host = StartHost();
  testing::Reaped reaped{host};
  ASSERT_TRUE(Serving());
  ASSERT_TRUE(testing::HostMade(dir_, {data_ / "guard.sock", data_ / "send.sock"}, 20s));
  auto payloads = HostilePayloads();
  payloads.push_back({"a 2 MiB line", "{\"paths\":[\"" + std::string(2 << 20, 'p') + "\"]}", false});
  for (const char* socket : {"guard.sock", "send.sock"}) {
    for (const auto& p : payloads) {
      auto conn = proc::local::Dial((data_ / socket).string(), 2s);
      ASSERT_TRUE(conn) << socket << ": " << conn.error().message();
      (void)conn->Write(p.text + "\n", std::chrono::steady_clock::now() + 10s);
      // Whatever the answer, the connection ends or answers within the time.
      char buf[4096];
      const auto until = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        auto n = conn->Read(buf, sizeof buf, until);
        if (!n || *n == 0) break;
      }
      ASSERT_EQ(waitpid(host, nullptr, WNOHANG), 0) << socket << ", " << p.what << ": " << Log();
    }
  }
  auto phone = testing::PairedPhone(dir_, data_, port_, 0x33);
  ASSERT_TRUE(phone);
  kill(host, SIGTERM);
  EXPECT_EQ(testing::Wait(host, 20s), 0) << Log();
}

TEST_F(Hostile, TheGuardHookAsksAboutWhatItCannotReadAndPrintsTheFallback) {
  agents::guard::Settings s = agents::guard::Settings::Load(data_);
  s.on = true;
  s.fallback = "deny";
  ASSERT_TRUE(s.Save(data_));
  const std::string cwd = base::JsonString(home_.string());
  struct Case {
    const char* what;
    std::string event;
  } cases[] = {
      {"tool input 50000 deep",
       "{\"cwd\":" + cwd + ",\"tool_name\":\"Bash\",\"tool_input\":" + Nested(50000, "{\"a\":", "1", "}") + "}"},
      {"a list 100000 deep in a member",
       "{\"cwd\":" + cwd + ",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"},\"x\":" +
           Nested(100000, "[", "", "]") + "}"},
      {"broken", "{\"cwd\":" + cwd + ",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":"},
  };
  for (const auto& c : cases) {
    const fs::path in = dir_ / "event.json";
    ASSERT_TRUE(base::WriteFileAtomic(in, c.event));
    const pid_t hook = testing::StartProgram(dir_, {"-dir", data_.string(), "agent-hook", "--guard", "claude-code"},
                                             "hook", {.desktop = false, .env = {"HOME=" + home_.string()}}, in);
    EXPECT_EQ(testing::Wait(hook, 60s), 0) << c.what << ": " << base::ReadFile(dir_ / "hook.err").value_or("");
    const std::string out = base::ReadFile(dir_ / "hook.out").value_or("");
    EXPECT_NE(out.find("\"permissionDecision\":\"deny\""), std::string::npos) << c.what << ": " << out;
  }
}

// Where the host reads a file of the user's, and what may stand there instead.
TEST_F(Hostile, FifosFoldersAndDevicesInPlaceOfTheUsersFilesHoldNothing) {
  struct Kind {
    const char* what;
    std::function<bool(const fs::path&)> make;
  } kinds[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
      {"device", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::vector<fs::path> places = {
        home_ / ".claude.json",
        home_ / ".claude" / ".claude.json",
        home_ / ".claude" / "settings.json",
        home_ / ".claude" / "projects" / "p" / "session.jsonl",
        data_ / "setup-request",
    };
    for (const auto& p : places) {
      std::error_code ec;
      fs::remove_all(p, ec);
      ASSERT_TRUE(k.make(p)) << p;
    }
    const pid_t host = StartHost();
    testing::Reaped reaped{host};
    // The link port opens and a phone pairs while every place holds something that is no file.
    ASSERT_TRUE(Serving());
    auto phone = testing::PairedPhone(dir_, data_, port_, 0x34);
    ASSERT_TRUE(phone) << Log();
    EXPECT_TRUE(fs::exists(data_ / "setup-request"));
    EXPECT_FALSE(fs::exists(data_ / "setup-request.taken"));
    // Stop is prompt: no read holds it.
    const auto asked = base::Clock::now();
    kill(host, SIGTERM);
    EXPECT_EQ(testing::Wait(host, 20s), 0) << Log();
    EXPECT_LT(base::Clock::now() - asked, 10s);
    const std::string log = Log();
    EXPECT_NE(log.find("files: skipped " + (home_ / ".claude.json").string() + ": not a regular file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("files: skipped " + (data_ / "setup-request").string() + ": not a regular file"),
              std::string::npos)
        << log;
    fs::remove(data_ / "running.json");
  }
}

// The files the host and its commands keep, each member planted as one of the JSON types (the readers of
// StoredFiles take every type and shape): the host starts, serves and stops, and every command that reads the files
// ends.
TEST_F(Hostile, StoredFilesWithPlantedMembersNeitherStopTheHostNorItsCommands) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"mcp-remote.json", {"on", "connector", "allowed", "client", "from", "at"}},
      {"awake.json", {"battery", "changedAt", "on"}},
      {"away-alerts.json", {"v", "agents", "notices", "devices", "device", "id", "session", "at", "left"}},
      {"agent-disk.json", {"at", "atLeast", "bytes", "docker", "files", "folders", "measured", "newest", "ok",
                           "reclaimable", "size"}},
      {"continues.json", {"entries", "account", "asked", "device", "dir", "done", "due", "edit", "firstDue", "id",
                          "made", "session", "state", "text", "title", "tool", "toolName", "typed", "wait", "why"}},
      {"agent-limits.json", {"accounts", "account", "alerts", "ask", "asked", "at", "claudeSignIns", "credits",
                             "creditsAt", "current", "devices", "edits", "email", "hits", "id", "key", "lastOk",
                             "lastRun", "made", "mark", "marks", "plan", "queue", "signedIn", "stamped", "tool",
                             "unmarked", "used", "went", "where", "windows", "worked"}},
      {"agent-turns.json", {"sessions", "turns", "lengths"}},
      {"guard.json", {"always", "at", "background", "changedAt", "dir", "fallback", "installed", "long", "loop", "on",
                      "risk", "timeout", "what"}},
      {"notify.json", {"at", "body", "copy", "from", "id", "title", "url"}},
      {"setup-counts.json", {"ask", "at", "campaign", "content", "edition", "from", "installId", "kind", "name",
                             "pending", "sdk", "seen", "source", "system", "version", "via"}},
      {"setup-armed.json", {"code", "until"}},
      {"viewer-deck.json", {"book", "pages", "syncedAt", "layout", "device"}},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"mcp", "remote", "status"}, {"awake"}, {"continues"}, {"agent-disk"}, {"guard"}, {"agent-limits"}};
  const base::testing::Planting plantings[] = {{"plain text", "plain", R"("yes")"}, {"map of lists", "map", "[]"}};
  for (const auto& p : plantings) {
    SCOPED_TRACE(p.what);
    for (const auto& [name, keys] : files) {
      const base::Status wrote = base::WriteFileAtomic(data_ / name, base::testing::Planted(keys, p.shape, p.value));
      ASSERT_TRUE(wrote) << wrote.error().message();
    }
    const pid_t host = StartHost();
    testing::Reaped reaped{host};
    ASSERT_TRUE(Serving());
    for (const auto& words : commands) CommandEnds(words);
    kill(host, SIGTERM);
    EXPECT_EQ(testing::Wait(host, 20s), 0) << Log();
    EXPECT_EQ(Log().find("terminate called"), std::string::npos) << Log();
    std::error_code ec;
    fs::remove(data_ / "running.json", ec);
  }
}

// The pairing store planted the same way: the host either starts on what it can read or ends at once saying the
// store isn't valid, as the store's reader does with it (StoreTest takes every type and shape), and the commands
// that open the store end the same way; a file refused is left byte for byte as it was.
TEST_F(Hostile, APairingStoreWithPlantedMembersIsLeftAsItIsAndStopsNothingWithACrash) {
  const std::vector<std::string> keys = {"hostId", "relaySecret", "devices", "firstPaired", "id",
                                         "key",    "name",        "pairedAt", "lastSeen",   "kind"};
  // The first planting the store opens and the first it refuses.
  std::optional<std::string> opens, refused;
  for (const auto& p : base::testing::EveryPlanting()) {
    const base::TempDir probe("qm-hostile-store");
    const std::string text = base::testing::Planted(keys, p.shape, p.value);
    ASSERT_TRUE(base::WriteFileAtomic(probe / "pairing.json", text));
    auto& pick = store::Store::Open(probe.str()) ? opens : refused;
    if (!pick) pick = text;
  }
  ASSERT_TRUE(opens && refused);
  for (const auto& [text, starts] : {std::pair{*opens, true}, std::pair{*refused, false}}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFileAtomic(data_ / "pairing.json", text));
    const pid_t host = StartHost();
    testing::Reaped reaped{host};
    // Up (running.json written) or ended, whichever comes first.
    int ended = -3;
    base::Eventually(
        [&] {
          int status = 0;
          if (waitpid(host, &status, WNOHANG) == host) ended = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return ended != -3 || fs::exists(data_ / "running.json");
        },
        20s);
    if (starts) {
      ASSERT_EQ(ended, -3) << Log();
      ASSERT_TRUE(fs::exists(data_ / "running.json")) << Log();
      kill(host, SIGTERM);
      EXPECT_EQ(testing::Wait(host, 20s), 0) << Log();
    } else {
      EXPECT_EQ(ended, 1) << Log();
      EXPECT_NE(Log().find("isn't a valid pairing store (it is left as it is)"), std::string::npos) << Log();
      EXPECT_EQ(base::ReadFile(data_ / "pairing.json").value_or(""), text);
    }
    EXPECT_EQ(Log().find("terminate called"), std::string::npos) << Log();
    CommandEnds({"pair"});
    CommandEnds({"send", "x"});
    if (!starts) {
      EXPECT_EQ(base::ReadFile(data_ / "pairing.json").value_or(""), text);
    }
    std::error_code ec;
    fs::remove(data_ / "running.json", ec);
    fs::remove(data_ / "pairing.json", ec);
  }
}

}  // namespace
}  // namespace quillmere::cmd
