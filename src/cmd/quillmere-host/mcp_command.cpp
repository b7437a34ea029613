#include "cmd/quillmere-host/mcp_command.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "agents/guard/env_platform.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/proc/local_socket.h"
#include "features/mcp/call_socket.h"
#include "features/mcp/remote.h"
#include "features/mcp/server.h"
#include "features/mcp/setup.h"
#include "features/mcp/start_words.h"
#include "features/mcp/stdio.h"
#include "features/mcp/token.h"
#include "net/relayaddr/relayaddr.h"
#include "net/store/store.h"

namespace quillmere::cmd {

namespace {


// Standard output carries the protocol: the bridge's log goes to standard error with its own prefix.
class BridgeLog : public base::LogOutput {
 public:
  void WriteLog(std::string_view line) override { std::cerr << "quillmere-host mcp: " << line; }
};

// The words `mcp remote` takes, as its usage gives them: another is refused before the host is asked.
constexpr std::array<std::string_view, 6> kRemoteWords = {"on", "off", "status", "revoke", "approve", "deny"};

int Remote(const Invocation& inv) {
  const std::string command = inv.args.size() > 1 ? inv.args[1] : "status";
  if (std::find(kRemoteWords.begin(), kRemoteWords.end(), command) == kRemoteWords.end()) {
    return UsageError(inv, "mcp remote", NotItsWord(command));
  }
  std::string code;
  for (size_t i = 2; i < inv.args.size(); ++i) code += inv.args[i];
  // A command may save the remote state's file before it answers: three of a plain answer's waits (15 s).
  auto [text, status] =
      mcp::RemoteCommand(mcp::SocketPath(inv.flags.dir), command, code, 3 * proc::local::AnswerWait());
  if (!status && status.error().Is(mcp::ErrNotRunning())) {
    if (command == "approve" || command == "deny") {
      text.clear();
      status = base::Failf("Quillmere isn't running here: start it (%s), then connect again", mcp::kStartIt);
    } else if (auto remote = mcp::Remote::Open(inv.flags.dir); !remote) {
      text.clear();
      status = base::Fail(remote.error());
    } else {
      // The file changes now; the relay hears of it when the host starts.
      (*remote)->name = inv.flags.name;
      const auto relay = relayaddr::Parse(inv.flags.relay);
      (*remote)->relay = relay && !relay->bases().empty() ? relay->bases().front() : "";
      std::tie(text, status) = (*remote)->Command(command, code);
      text += command == "status" ? "(Quillmere isn't running here right now.)\n"
                                  : "Quillmere isn't running here: this takes effect when it starts.\n";
    }
  }
  inv.out << text;
  if (!status) {
    inv.err << base::Sprintf("quillmere-host mcp remote: %v\n", status.error());
    return kExitFailed;
  }
  return kExitOk;
}

int Help(const Invocation& inv) {
  std::string program = agents::guard::platform::ProgramFile();
  if (program.empty()) program = "quillmere-host";
  std::vector<std::string> line = {program};
  if (OwnDir(inv.flags)) {
    line.push_back("-dir");
    line.push_back(base::PathText(inv.flags.dir));
  }
  line.push_back("mcp");
  // The port is the running host's word; where it can't be asked, its record's. Whether one runs is its lock's or
  // its call socket's word, not the record's.
  const std::filesystem::path& dir = inv.flags.dir;
  auto told = mcp::HttpPortThrough(mcp::SocketPath(dir), proc::local::AnswerWait());
  if (!told && told.error().Is(proc::local::ErrNoAnswer())) {
    inv.err << "quillmere-host mcp: " << told.error().message() << "\n";
    return kExitFailed;
  }
  int port = told ? *told : int(inv.flags.mcp_port);
  std::string note;
  if (!told) {
    if (const auto running = store::Store::RunningIn(dir)) {
      port = running->mcp_port;
    } else if (told.error().Is(mcp::ErrPortUnsaid()) || store::Store::HeldIn(dir)) {
      port = mcp::kPortUnknown;
      note = "\nQuillmere runs here, but its HTTP port can't be told: it can't be asked it, and its record of it "
             "can't be read (starting Quillmere again writes the record anew).\n";
    } else {
      note = base::Sprintf("\nQuillmere isn't running here now: start it (%s) before an assistant calls a tool. "
                           "The HTTP port above is the one it takes unless started with another -mcp-port.\n",
                           mcp::kStartIt);
    }
  }
  inv.out << mcp::Setup(line, port, mcp::ReadToken(dir)) << note;
  return kExitOk;
}

// The bridge holds no state: an interrupt or terminate signal ends it at once.
extern "C" void EndBridge(int) { std::_Exit(0); }

}  // namespace

int McpCommand(const Invocation& inv) {
  const std::string first = inv.args.empty() ? "" : inv.args[0];
  if (first == "remote") return Remote(inv);
  if (first == "--help" || first == "-help" || first == "-h" || first == "help") return Help(inv);
  if (!inv.args.empty()) return UsageError(inv, "mcp", NotItsWord(first));
  base::SetLogOutput(std::make_shared<BridgeLog>());
  std::signal(SIGINT, EndBridge);
  std::signal(SIGTERM, EndBridge);
  const mcp::Server server = mcp::NewServer(kVersion, mcp::Forward(mcp::SocketPath(inv.flags.dir)));
  mcp::RunStdio(server, inv.in, inv.out);
  return kExitOk;
}

}  // namespace quillmere::cmd
