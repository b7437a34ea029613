#pragma once
// The call socket `mcp.sock`: how the stdio bridge and `mcp remote` reach the
// running host. One JSON request a connection, one JSON answer back.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/format.h"
#include "features/mcp/frame.h"

namespace quillmere::mcp {

// The socket's address in the data folder, as the local sockets take it.
std::string SocketPath(const std::filesystem::path& dir);

// The administration commands of assistants on the web: (text, failure).
using Admin = std::function<std::pair<std::string, base::Status>(const std::string& command, const std::string& code)>;

// "Quillmere isn't running": the socket could not be reached.
const base::Error& ErrNotRunning();

inline constexpr size_t kMaxCallBytes = 4 * 1024 * 1024;
inline constexpr auto kRequestTime = std::chrono::seconds(10);

// Serves one request as read from a connection: done gets the answer line,
// or nothing for a request that does not parse (the connection then closes
// unanswered), once, maybe before this returns. admin may be empty: the host
// took no remote state.
void ServeRequest(std::string_view request, const Caller& caller, const Admin& admin,
                  std::function<void(std::optional<std::string>)> done);

// A tool call through the host at path.
base::Result<Result> CallThrough(const std::string& path, const std::string& client, const std::string& tool,
                                 std::string_view arguments, std::chrono::milliseconds within);
// The port the host at path serves assistants over HTTP on (0: none), within
// `within`. Fails with proc::local's ErrNoListener or ErrNoAnswer, or with
// ErrPortUnsaid when the host answers without saying it (a build from before
// the question).
const base::Error& ErrPortUnsaid();
base::Result<int> HttpPortThrough(const std::string& path, std::chrono::milliseconds within);
// An administration command through the host at path: its text, or its failure (text kept beside it).
std::pair<std::string, base::Status> RemoteCommand(const std::string& path, const std::string& command,
                                                   const std::string& code, std::chrono::milliseconds within);

// The stdio bridge's Caller: each call one connection to the host, made
// ahead while the call before is served. An answer that comes within
// at_once is given on the calling thread; a later one from a task of the
// bridge's, which the Caller's last copy waits for when it goes.
inline constexpr auto kAnswerAtOnce = std::chrono::milliseconds(10);
Caller Forward(const std::string& path, base::Duration at_once = kAnswerAtOnce);

}  // namespace quillmere::mcp
