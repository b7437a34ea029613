#pragma once
// The Model Context Protocol's server side over the tool catalog: JSON-RPC
// 2.0 messages (initialize, ping, tools/list, tools/call), one session per
// stdio bridge or one per request over stateless HTTP. Every tool call goes
// to the Caller; the server never runs a tool itself, and answers when the
// Caller does, on the thread that answers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "features/mcp/frame.h"

namespace quillmere::mcp {

namespace internal {
struct Node;
}

class Server {
 public:
  // What one session's client said of itself.
  struct Session {
    std::string client;  // from initialize's clientInfo; empty until then
  };

  Server(std::string version, std::string instructions, std::vector<base::Json> tools, Caller caller);

  // The answer as text, or nothing when the message needed none
  // (notifications and responses); called once, maybe before Handle returns.
  using Done = std::function<void(std::optional<std::string>)>;

  // One message (or a batch) as text. The session is the one initialize
  // names; it is read and set while the message is served.
  void Handle(std::string_view message, std::shared_ptr<Session> session, Done done) const;

  // One streamable-HTTP exchange in stateless JSON mode: each request is a
  // session of its own and every answer one application/json body.
  struct HttpAnswer {
    int status = 200;
    std::string content_type;  // empty with no body
    std::string body;
    std::map<std::string, std::string> headers;
  };
  struct HttpRequest {
    std::string method;
    std::string content_type;
    std::string accept;
    std::string body;
  };
  void ServeHttp(const HttpRequest& request, std::function<void(HttpAnswer)> done) const;

  static constexpr size_t kMaxBody = 4 * 1024 * 1024;
  // A batch's requests run and answered in full; the rest of it are answered
  // with an error (-32600) each.
  static constexpr size_t kMostAnswered = 100;
  static constexpr size_t kMostAnswerBytes = 4 * 1024 * 1024;

 private:
  struct Batch;
  using OneDone = std::function<void(std::optional<base::Json>)>;
  void HandleParsed(std::shared_ptr<const internal::Node> message, std::shared_ptr<Session> session,
                    Done done) const;
  void Step(std::shared_ptr<Batch> batch) const;
  void One(const internal::Node& message, Session& session, OneDone done) const;
  void Answer(const base::Json& id, std::string_view method, const internal::Node* params, Session& session,
              OneDone done) const;

  std::string version_;
  std::string instructions_;
  std::vector<base::Json> tools_;
  Caller caller_;
};

// The server over the whole catalog, with the instructions every assistant gets.
Server NewServer(const std::string& version, Caller caller);

}  // namespace quillmere::mcp
