// The role table read against started processes: a plain `run`, and the
// user's worker started with its pipes as the session host starts it. What
// each really runs (its files and sockets, the capability words it says,
// its log) is what its row says.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "cmd/quillmere-host/roles.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "features/mcp/call_socket.h"
#include "host/workbridge/messages.h"
#include "host/workbridge/pipe.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a started process runs, seen from outside it.
struct Seen {
  bool announces = false;  // running.json beside its pairing store
  bool features = false;   // the agents' hooks reach it (guard.sock) and it says the agent sessions' word
  bool assistant = false;  // a tool called through mcp.sock answers
  bool links = false;      // the link port answers
  bool works = false;      // it said hello on the worker pipe
  fs::path store;          // the folder that holds pairing.json
};

bool Says(const std::vector<std::string>& caps, const std::string& word) {
  return std::find(caps.begin(), caps.end(), word) != caps.end();
}

// The files and sockets of a process on its data folder.
void SeeFiles(const fs::path& data, Seen& seen) {
  seen.store = fs::exists(data / "worker" / "pairing.json") ? data / "worker" : data;
  seen.announces = fs::exists(seen.store / "running.json");
  seen.features = fs::exists(data / "guard.sock");
  auto answer = mcp::CallThrough((data / "mcp.sock").string(), "roles test", "get_computer_status", "{}", 10s);
  seen.assistant = answer && !answer->is_error;
}

// `first`: the role's first log line, which names what it really runs.
void ExpectRow(const RoleSteps& row, const Seen& seen, const fs::path& data, const std::string& log,
               const std::string& first) {
  EXPECT_EQ(seen.announces, row.announces) << row.name;
  EXPECT_EQ(seen.features, row.features) << row.name;
  EXPECT_EQ(seen.assistant, row.features) << row.name;
  EXPECT_EQ(seen.links, row.links) << row.name;
  EXPECT_EQ(seen.works, row.works) << row.name;
  EXPECT_EQ(seen.store, StoreFolder(data, row)) << row.name;
  EXPECT_NE(log.find(first + "\n"), std::string::npos) << log;
}

TEST(ProgramRoles, APlainRunRunsWhatItsRowSays) {
  const base::TempDir temp("qm-roles-plain");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  testing::Reaped host{testing::StartHost(dir, data, port, {.name = "Test PC"})};
  ASSERT_TRUE(testing::HostLogged(dir, "device(s) paired", 20s));
  auto phone = testing::PairedPhone(dir, data, port, 0x31);
  ASSERT_TRUE(phone);
  auto hello = phone->Next();
  ASSERT_TRUE(hello && hello->kind == protocol::kHello);
  const base::Json said = base::ParseJson(std::string(base::AsText(hello->payload()))).value();

  Seen seen;
  seen.links = true;
  SeeFiles(data, seen);
  seen.features = seen.features && Says(said["caps"].get<std::vector<std::string>>(), "agentSessions");
  // Off the relay, as a copy under test that counts nothing, with no tray (nor its keep-awake loop or the
  // updates) on Linux.
  ExpectRow(StepsOf(ProcessRole::Kind::kPlain), seen, data, testing::HostLog(dir),
            "host: runs as the plain host: pairing code, setup codes, first pairing, features, assistant tools, continues, link port");
  phone.reset();
  kill(host.pid, SIGTERM);
  EXPECT_EQ(testing::Wait(host.pid, 20s), 0);
}

// A socket pair end the child inherits.
intptr_t Inherited(intptr_t fd) {
  (void)fcntl(int(fd), F_SETFD, 0);
  return fd;
}

TEST(ProgramRoles, TheWorkerRunsWhatItsRowSaysInTheUsersDataFolder) {
  const base::TempDir temp("qm-roles-worker");
  const fs::path dir = temp.path();
  // The user's data folder: the worker is started without -dir, as the session host starts it.
  const fs::path data = dir / "xdg" / "Quillmere";
  auto down = host::workbridge::OsPipe();  // session host to worker
  auto up = host::workbridge::OsPipe();    // worker to session host
  int stop[2];
  // Only the worker's end of each is inherited: the test alone holds the stop pipe's writing end.
  ASSERT_TRUE(down && up && pipe2(stop, O_CLOEXEC) == 0);
  const pid_t worker = testing::StartProgram(
      dir,
      {"-name", "Test PC", "service", "worker", "--parent=" + std::to_string(getpid()),
       "--stop=" + std::to_string(Inherited(stop[0])), "--in=" + std::to_string(Inherited(down->first)),
       "--out=" + std::to_string(Inherited(up->second))},
      "worker", {.desktop = false, .env = {"XDG_DATA_HOME=" + (dir / "xdg").string()}});
  testing::Reaped reaped{worker};
  ::close(stop[0]);
  ::close(int(down->first));
  ::close(int(up->second));
  host::workbridge::WorkPipe host(host::workbridge::OsStream(up->first, "worker-to-host"),
                            host::workbridge::OsStream(down->second, "host-to-worker"), 5s);

  auto frame = host.Read();
  ASSERT_TRUE(frame) << frame.error().message() << base::ReadFile(data / "worker.log").value_or("");
  ASSERT_EQ(frame->msg, host::workbridge::kHello);
  auto hello = host::workbridge::DecodeHello(frame->payload);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(Says(hello->caps, "direct"));  // the session host makes the direct paths

  Seen seen;
  seen.works = true;
  SeeFiles(data, seen);
  seen.features = seen.features && Says(hello->caps, "agentSessions");
  const std::string log = base::ReadFile(data / "worker.log").value_or("");
  ExpectRow(StepsOf(ProcessRole::Kind::kWorker), seen, data, log,
            "host: runs as the worker: features, assistant tools, worker pipe");
  EXPECT_NE(log.find("the worker for \"Test PC\""), std::string::npos) << log;

  // The end of the stop pipe, as when the session host is gone, ends it in order.
  ::close(stop[1]);
  EXPECT_EQ(testing::Wait(worker, 20s), 0);
  const std::string ended = base::ReadFile(data / "worker.log").value_or("");
  EXPECT_NE(ended.find("quillmere-host: asked to stop"), std::string::npos) << ended;
  host.Close();
}

}  // namespace
}  // namespace quillmere::cmd
