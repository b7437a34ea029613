#pragma once
// The assistant tools of a running host and their transports: the tool table
// over the host's services, the call socket the stdio bridge reaches, local
// HTTP with its token, and assistants on the web through the relay.

#include <memory>
#include <string>

#include "cmd/quillmere-host/features.h"
#include "features/mcp/call_server.h"
#include "features/mcp/frame.h"
#include "features/mcp/http_endpoint.h"
#include "features/mcp/remote.h"
#include "features/mcp/tool_host.h"
#include "net/relay/client.h"

namespace quillmere::cmd {

class Assistant {
 public:
  // Started after the services, before the link port listens; every failure
  // is logged and the rest goes on.
  static std::unique_ptr<Assistant> Start(Services& services, const GlobalFlags& f, store::Store& store,
                                          std::shared_ptr<relayaddr::List> relay, const std::string& os);
  ~Assistant();
  // The relay client carries the web's assistants; set before it runs.
  void UseRelay(relay::Client& client);
  // Stops the transports, before the services they call.
  void Stop();

  mcp::Caller caller() { return frame_.AsCaller(); }

 private:
  Assistant() = default;
  std::unique_ptr<mcp::ToolHost> tools_;
  mcp::Assistant frame_;
  std::unique_ptr<mcp::Remote> remote_;
  std::unique_ptr<mcp::CallServer> calls_;
  std::unique_ptr<mcp::HttpEndpoint> http_;
};

// The tools' view of the running host.
std::unique_ptr<mcp::ToolHost> HostTools(Services& services, const GlobalFlags& f, store::Store& store,
                                         std::shared_ptr<relayaddr::List> relay, const std::string& os);

}  // namespace quillmere::cmd
