#include "features/mcp/call_server.h"

#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/proc/local_socket.h"

namespace quillmere::mcp {

namespace {
// Up to this size a request is read on the loop: well under a millisecond.
constexpr size_t kReadOnLoop = 64 * 1024;
}  // namespace

struct CallServer::State {
  Caller caller;
  Admin admin;
  base::Duration within;
  std::unique_ptr<proc::local::Server> server;
  base::TaskGroup slow;  // administration commands and long requests, off the loop
};

base::Result<std::unique_ptr<CallServer>> CallServer::Listen(base::Loop& loop, const std::string& path, Caller caller,
                                                             Admin admin, base::Duration within) {
  auto state = std::make_shared<State>();
  state->caller = std::move(caller);
  state->admin = std::move(admin);
  state->within = within;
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
          // Answered when the tool answers; the tools that may block run on
          // the assistant's workers, not here.
          const bool slow = line.size() > kReadOnLoop || line.find("\"remote\"") != std::string::npos;
          auto serve = [s, stream, line = std::move(line)] {
            ServeRequest(line, s->caller, s->admin, [s, stream](std::optional<std::string> answer) {
              if (!answer) return stream->Close();
              stream->Write(std::move(*answer), s->within, [stream](base::Status) { stream->Close(); });
            });
          };
          if (slow) return s->slow.Spawn(serve);
          serve();
        });
      },
      [] { base::Log("mcp: a call from another user's process was refused"); },
      [path](const base::Error& why) { base::Logf("mcp: %s: %v", path, why); });
  if (!server) return base::Fail(server.error());
  state->server = std::move(*server);
  return std::unique_ptr<CallServer>(new CallServer(std::move(state)));
}

void CallServer::Close() {
  if (state_->server) state_->server->Close();
  state_->slow.Wait();
}

CallServer::~CallServer() { Close(); }

}  // namespace quillmere::mcp
