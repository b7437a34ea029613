#include "features/mcp/server.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/base/format.h"
#include "features/mcp/catalog.h"
#include "features/mcp/internal/raw_json.h"

namespace quillmere::mcp {

namespace {

using internal::Node;

// The protocol revisions this server speaks, newest first.
constexpr std::array<std::string_view, 3> kVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

enum RpcCode { kParseError = -32700, kInvalidRequest = -32600, kNoMethod = -32601, kInvalidParams = -32602 };

base::Json Error(const base::Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

base::Json Reply(const base::Json& id, base::Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

Server::Server(std::string version, std::string instructions, std::vector<base::Json> tools, Caller caller)
    : version_(std::move(version)),
      instructions_(std::move(instructions)),
      tools_(std::move(tools)),
      caller_(std::move(caller)) {}

void Server::Answer(const base::Json& id, std::string_view method, const Node* params, Session& session,
                    OneDone done) const {
  if (params != nullptr && params->type != Node::Type::kObject && params->type != Node::Type::kNull) {
    return done(Error(id, kInvalidParams, "params must be an object"));
  }
  const auto member = [&](std::string_view name) -> const Node* {
    return params != nullptr ? params->Member(name) : nullptr;
  };
  if (method == "initialize") {
    std::string version(kVersions.front());
    if (const Node* asked = member("protocolVersion"); asked && asked->type == Node::Type::kString &&
                                                       std::find(kVersions.begin(), kVersions.end(), asked->text) !=
                                                           kVersions.end()) {
      version = asked->text;
    }
    if (const Node* info = member("clientInfo"); info && info->type == Node::Type::kObject) {
      if (const Node* name = info->Member("name"); name && name->type == Node::Type::kString) session.client = name->text;
    }
    return done(Reply(id, {{"protocolVersion", version},
                           {"capabilities", {{"tools", {{"listChanged", false}}}}},
                           {"serverInfo", {{"name", "quillmere"}, {"title", "Quillmere"}, {"version", version_}}},
                           {"instructions", instructions_}}));
  }
  if (method == "ping") return done(Reply(id, base::Json::object()));
  if (method == "tools/list") {
    base::Json list = base::Json::array();
    for (const auto& t : tools_) list.push_back(t);
    return done(Reply(id, {{"tools", std::move(list)}}));
  }
  if (method == "tools/call") {
    const Node* name = member("name");
    if (name == nullptr || name->type != Node::Type::kString) {
      return done(Error(id, kInvalidParams, "tools/call needs a tool name"));
    }
    const bool known = std::any_of(tools_.begin(), tools_.end(),
                                   [&](const base::Json& t) { return t.value("name", "") == name->text; });
    if (!known) return done(Error(id, kInvalidParams, base::Sprintf("unknown tool %q", name->text)));
    const Node* arguments = member("arguments");
    const std::string raw = arguments != nullptr ? internal::WriteRaw(*arguments) : std::string();
    return caller_(session.client.empty() ? "a client" : session.client, name->text, raw,
                   [id, done = std::move(done)](Result result) { done(Reply(id, result.ToJson())); });
  }
  done(Error(id, kNoMethod, base::Sprintf("method %q not found", method)));
}

void Server::One(const Node& m, Session& session, OneDone done) const {
  if (m.type != Node::Type::kObject) return done(Error(nullptr, kInvalidRequest, "a message is a JSON object"));
  const Node* id = m.Member("id");
  const Node* method = m.Member("method");
  const base::Json plain_id = id != nullptr ? internal::Plain(*id) : base::Json();
  if (method == nullptr) {
    // A response to a request of ours (the server sends none) or a malformed message.
    if (m.Member("result") != nullptr || m.Member("error") != nullptr) return done(std::nullopt);
    return done(Error(plain_id, kInvalidRequest, "a request needs a method"));
  }
  if (method->type != Node::Type::kString) return done(Error(plain_id, kInvalidRequest, "the method is text"));
  if (id == nullptr) return done(std::nullopt);  // a notification: nothing to answer
  if (id->type != Node::Type::kString && id->type != Node::Type::kNumber) {
    return done(Error(nullptr, kInvalidRequest, "an id is text or a number"));
  }
  Answer(plain_id, method->text, m.Member("params"), session, std::move(done));
}

// A batch is served one member after another, so its answers keep their
// order and its limits count what came before; a member answered at once is
// followed in the same loop, one answered later carries the batch on from
// the thread that answered it.
struct Server::Batch {
  std::shared_ptr<const Node> message;
  std::shared_ptr<Session> session;
  Done done;
  size_t next = 0;
  std::string answers = "[";
  size_t answered = 0, bytes = 0;
  bool any = false;
  // Set by whichever of the starter and the answer comes second.
  std::atomic<bool> settled{false};

  void Put(std::optional<base::Json> a) {
    if (!a) return;
    std::string text = base::WriteJson(*a);
    if (answered < kMostAnswered && bytes + text.size() > kMostAnswerBytes) {
      text = base::WriteJson(Error((*a)["id"], kInvalidRequest, Over()));
      bytes = kMostAnswerBytes;
    } else {
      bytes += text.size();
    }
    ++answered;
    if (any) answers += ',';
    answers += text;
    any = true;
  }
  static std::string Over() {
    return base::Sprintf("a batch is answered for at most %d requests and %d MiB", kMostAnswered,
                         kMostAnswerBytes >> 20);
  }
};

void Server::Step(std::shared_ptr<Batch> b) const {
  const auto& items = b->message->items;
  // What a batch's answers cost is bounded, not only what its requests do:
  // past kMostAnswered answers or kMostAnswerBytes of them, each further
  // request is answered with a short error instead of being run. Each
  // answer is written out as it is made, so no batch holds its values.
  while (b->next < items.size()) {
    const Node& m = items[b->next++];
    if (b->answered >= kMostAnswered || b->bytes >= kMostAnswerBytes) {
      if (m.type == Node::Type::kObject && m.Member("method") != nullptr && m.Member("id") != nullptr) {
        b->Put(Error(internal::Plain(*m.Member("id")), kInvalidRequest, Batch::Over()));
      }
      continue;
    }
    b->settled.store(false);
    One(m, *b->session, [this, b](std::optional<base::Json> a) {
      b->Put(std::move(a));
      if (b->settled.exchange(true)) Step(b);
    });
    if (!b->settled.exchange(true)) return;  // answered later: that answer goes on
  }
  if (!b->any) return b->done(std::nullopt);
  b->answers += ']';
  b->done(std::move(b->answers));
}

void Server::HandleParsed(std::shared_ptr<const Node> message, std::shared_ptr<Session> session, Done done) const {
  if (message->type != Node::Type::kArray) {
    const Node& m = *message;
    return One(m, *session, [message = std::move(message), done = std::move(done)](std::optional<base::Json> a) {
      if (!a) return done(std::nullopt);
      done(base::WriteJson(*a));
    });
  }
  if (message->items.empty()) return done(base::WriteJson(Error(nullptr, kInvalidRequest, "an empty batch")));
  auto b = std::make_shared<Batch>();
  b->message = std::move(message);
  b->session = std::move(session);
  b->done = std::move(done);
  Step(std::move(b));
}

void Server::Handle(std::string_view message, std::shared_ptr<Session> session, Done done) const {
  auto parsed = internal::ParseRaw(message, /*rest_ignored=*/false);
  if (!parsed) return done(base::WriteJson(Error(nullptr, kParseError, "parse error: " + parsed.error().message())));
  HandleParsed(std::make_shared<const Node>(std::move(*parsed)), std::move(session), std::move(done));
}

void Server::ServeHttp(const HttpRequest& request, std::function<void(HttpAnswer)> done) const {
  HttpAnswer out;
  const auto refuse = [&](int status, const std::string& text) {
    out.status = status;
    out.content_type = "application/json";
    out.body = base::WriteJson(Error(nullptr, kInvalidRequest, text));
    done(std::move(out));
  };
  if (request.method != "POST") {
    out.headers["Allow"] = "POST";
    return refuse(405, "this endpoint takes POST only (it keeps no sessions and sends no event streams)");
  }
  const std::string type = Lower(request.content_type.substr(0, request.content_type.find(';')));
  if (type.find("application/json") == std::string::npos) return refuse(415, "the body must be application/json");
  const std::string accept = Lower(request.accept);
  if (!accept.empty() && accept.find("application/json") == std::string::npos &&
      accept.find("*/*") == std::string::npos && accept.find("application/*") == std::string::npos) {
    return refuse(406, "the client must accept application/json");
  }
  if (request.body.size() > kMaxBody) return refuse(413, "the request body is larger than 4 MiB");
  auto parsed = internal::ParseRaw(request.body, /*rest_ignored=*/false);
  if (!parsed) {
    out.status = 400;
    out.content_type = "application/json";
    out.body = base::WriteJson(Error(nullptr, kParseError, "parse error: " + parsed.error().message()));
    return done(std::move(out));
  }
  // Stateless: nothing survives from one request to the next.
  HandleParsed(std::make_shared<const Node>(std::move(*parsed)), std::make_shared<Session>(),
               [done = std::move(done)](std::optional<std::string> answer) {
                 HttpAnswer out;
                 if (!answer) {
                   out.status = 202;
                   return done(std::move(out));
                 }
                 out.content_type = "application/json";
                 out.body = std::move(*answer);
                 done(std::move(out));
               });
}

Server NewServer(const std::string& version, Caller caller) {
  return Server(version, Instructions(), Tools(), std::move(caller));
}

}  // namespace quillmere::mcp
