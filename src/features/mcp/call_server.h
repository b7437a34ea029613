#pragma once
// The serving end of the call socket `mcp.sock`: each connection of this
// user's processes brings one request and gets one answer, written when the
// tool answers (a tool may wait for a phone without a thread waiting too).

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/loop.h"
#include "features/mcp/call_socket.h"

namespace quillmere::mcp {

class CallServer {
 public:
  // Serves at path until closed; a request must arrive whole within `within`.
  static base::Result<std::unique_ptr<CallServer>> Listen(base::Loop& loop, const std::string& path, Caller caller,
                                                          Admin admin, base::Duration within = kRequestTime);
  ~CallServer();
  // Stops accepting and waits for the administration commands being served.
  void Close();

 private:
  struct State;
  explicit CallServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::mcp
