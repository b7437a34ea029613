/*
 * Accepts tool calls on a local socket: each connection brings one request line, gets at most one
 * answer and is closed. Reading happens through callbacks, while the tools run on a task group, so
 * a slow tool does not hold up other connections.
 */
#include "mcp/call_server.h"

#include "base/log.h"
#include "base/tasks.h"
#include "proc/local_socket.h"

namespace quillmere::mcp {

struct CallServer::State {
  Caller caller;
  Admin admin;
  base::Duration within;
  std::unique_ptr<proc::local::Server> server;
  base::TaskGroup calls;  // the tools run here, off the loop
};

base::Result<std::unique_ptr<CallServer>> CallServer::Listen(base::Loop& loop, const std::string& path, Caller caller,
                                                             Admin admin, base::Duration within) {
  auto state = std::make_shared<State>();
  state->caller = std::move(caller);
  state->admin = std::move(admin);
  state->within = within;
  // The state owns the server and the server holds this callback, so a strong pointer here would
  // form a cycle and neither would be freed. A running task does hold the state strongly, which
  // keeps caller and admin alive until it ends.
  std::weak_ptr<State> weak = state;
  auto server = proc::local::Server::Listen(
      loop, path,
      [weak](std::shared_ptr<proc::local::Stream> stream) {
        auto s = weak.lock();
        if (!s) return stream->Close();
        // A request that does not come whole in time, or passes the limit, is dropped unanswered.
        stream->ReadLine(kMaxCallBytes, s->within, [weak, stream](std::string line, base::Status why) {
          auto s = weak.lock();
          if (!s || !why) return stream->Close();
          s->calls.Spawn([s, stream, line = std::move(line)] {
            auto answer = ServeRequest(line, s->caller, s->admin);
            if (!answer) return stream->Close();
            stream->Write(std::move(*answer), s->within, [stream](base::Status) { stream->Close(); });
          });
        });
      },
      [] { base::Log("mcp: a call from another user's process was refused"); },
      [path](const base::Error& why) { base::Logf("mcp: %s: %v", path, why); });
  if (!server) return base::Fail(server.error());
  state->server = std::move(*server);
  return std::unique_ptr<CallServer>(new CallServer(std::move(state)));
}

// The server closes first so that it stops bringing in work; then this blocks until the tools
// already running have finished.
void CallServer::Close() {
  if (state_->server) state_->server->Close();
  state_->calls.Wait();
}

CallServer::~CallServer() { Close(); }

}  // namespace quillmere::mcp
