#include "features/mcp/remote_server.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "features/mcp/catalog.h"
#include "features/mcp/internal/raw_json.h"

namespace quillmere::mcp {

namespace {

// The schema alone would not stop a remote assistant from sending files: the
// arguments are the tool's own to read, and its record still has the field.
Caller NoFiles(Caller caller) {
  return [caller = std::move(caller)](const std::string& client, const std::string& tool, std::string_view arguments,
                                      Answer answer) {
    if (tool == "send_to_phone") {
      auto args = internal::ParseRaw(arguments, /*rest_ignored=*/true);
      if (args && args->type == internal::Node::Type::kObject && args->Member("files") != nullptr) {
        return answer(
            Fail("Sending files works only from an assistant on this computer. From here, send text or a link."));
      }
    }
    caller(client, tool, arguments, std::move(answer));
  };
}

std::string Header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

}  // namespace

std::string RpcError(const std::string& message) {
  base::Json e = {{"error", {{"code", -32600}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
  return base::WriteJson(e);
}

Server NewRemoteServer(const std::string& version, Caller caller) {
  RemoteCatalog catalog = RemoteTools();
  return Server(version, std::move(catalog.instructions), std::move(catalog.tools), NoFiles(std::move(caller)));
}

void ServeRemote(const std::string& version, const Caller& caller, const std::string& client, const std::string& body,
                 const std::map<std::string, std::string>& headers, std::function<void(RemoteAnswer)> done) {
  // Every call of this request is this client's, whatever the session says.
  // The server lives until the request's last tool has answered.
  auto server = std::make_shared<const Server>(NewRemoteServer(
      version, [caller, client](const std::string&, const std::string& tool, std::string_view arguments,
                                Answer answer) { caller(client, tool, arguments, std::move(answer)); }));
  server->ServeHttp({"POST", Header(headers, "Content-Type"), Header(headers, "Accept"), body},
                    [server, done = std::move(done)](Server::HttpAnswer answer) {
                      RemoteAnswer out{answer.status, {}};
                      const std::string_view trimmed = base::TrimAscii(answer.body);
                      if (trimmed.empty()) return done(std::move(out));
                      if (internal::ParseRaw(trimmed, /*rest_ignored=*/false)) {
                        out.body = std::string(trimmed);
                      } else {
                        out.body = RpcError(std::string(trimmed));
                      }
                      done(std::move(out));
                    });
}

}  // namespace quillmere::mcp
