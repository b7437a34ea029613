#include "features/mcp/call_socket.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/base/tasks.h"
#include "core/proc/local_socket.h"
#include "features/mcp/http_endpoint.h"
#include "features/mcp/internal/raw_json.h"
#include "features/mcp/start_words.h"

namespace quillmere::mcp {

namespace {

using internal::Node;

std::string Member(const Node& request, std::string_view key) {
  const Node* n = request.Member(key);
  return n != nullptr && n->type == Node::Type::kString ? n->text : "";
}

// One answer line after what came of it already, read through the size limit.
base::Result<std::string> ReadAnswer(const proc::local::Conn& conn, std::chrono::steady_clock::time_point deadline,
                                     std::string answer = {}) {
  char buf[64 * 1024];
  while (answer.find('\n') == std::string::npos && answer.size() <= kMaxCallBytes) {
    auto n = conn.Read(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  if (answer.size() > kMaxCallBytes) answer.clear();
  return answer.substr(0, answer.find('\n'));
}

// The answer's line; one that does not come in time is no answer.
base::Result<std::string> Exchange(const std::string& path, const std::string& request,
                                   std::chrono::milliseconds within) {
  auto answer = proc::local::Ask(path, request, kMaxCallBytes, within);
  if (!answer && answer.error().Is(proc::local::ErrNoListener())) return base::Fail(ErrNotRunning());
  if (!answer) return std::string();
  return std::move(answer->line);
}

// The tool call's request line: the arguments travel as the client wrote
// them (numbers as written); ones that do not read go as text, for the tool
// to refuse.
std::string CallRequest(const std::string& client, const std::string& tool, std::string_view arguments) {
  std::string request;
  const auto add = [&](std::string_view key, const std::string& value) {
    request += (request.empty() ? "{" : ",") + base::JsonString(key) + ":" + value;
  };
  if (!tool.empty()) add("name", base::JsonString(tool));
  if (!arguments.empty()) {
    auto args = internal::ParseRaw(arguments, /*rest_ignored=*/true);
    add("arguments", args ? internal::WriteRaw(*args) : base::JsonString(arguments));
  }
  if (!client.empty()) add("client", base::JsonString(client));
  return request.empty() ? "{}" : request + "}";
}

const char kNoAnswer[] = "the running Quillmere didn't answer (it may have stopped)";

}  // namespace

std::string SocketPath(const std::filesystem::path& dir) { return base::PathText(dir / "mcp.sock"); }

const base::Error& ErrNotRunning() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("Quillmere isn't running"));
  return e;
}

void ServeRequest(std::string_view text, const Caller& caller, const Admin& admin,
                  std::function<void(std::optional<std::string>)> done) {
  if (text.size() > kMaxCallBytes) return done(std::nullopt);
  auto request = internal::ParseRaw(text, /*rest_ignored=*/true);
  if (!request || request->type != Node::Type::kObject) return done(std::nullopt);
  if (Member(*request, "ask") == "httpPort") {
    return done(base::WriteJson(base::Json{{"httpPort", HttpEndpoint::Served()}}) + "\n");
  }
  if (const std::string remote = Member(*request, "remote"); !remote.empty()) {
    base::Json answer;
    if (!admin) {
      answer = {{"text", ""}, {"error", "this host doesn't take remote commands"}};
    } else {
      auto [words, status] = admin(remote, Member(*request, "code"));
      answer = {{"text", words}};
      if (!status) answer["error"] = status.error().message();
    }
    return done(base::WriteJson(answer) + "\n");
  }
  const Node* arguments = request->Member("arguments");
  const std::string raw = arguments != nullptr ? internal::WriteRaw(*arguments) : "";
  caller(Member(*request, "client"), Member(*request, "name"), raw,
         [done = std::move(done)](Result r) { done(base::WriteJson(r.ToJson()) + "\n"); });
}

namespace {

base::Result<Result> CallAnswer(const base::Result<std::string>& answer) {
  if (!answer) return base::Fail(answer.error());
  auto parsed = base::ParseJson(*answer);
  if (!parsed) return base::Fail(kNoAnswer);
  auto result = Result::FromJson(*parsed);
  if (!result) return base::Fail(kNoAnswer);
  return result;
}

}  // namespace

base::Result<Result> CallThrough(const std::string& path, const std::string& client, const std::string& tool,
                                 std::string_view arguments, std::chrono::milliseconds within) {
  return CallAnswer(Exchange(path, CallRequest(client, tool, arguments), within));
}

const base::Error& ErrPortUnsaid() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the running Quillmere doesn't say its HTTP port"));
  return e;
}

base::Result<int> HttpPortThrough(const std::string& path, std::chrono::milliseconds within) {
  auto answer = proc::local::Ask(path, R"({"ask":"httpPort"})", kMaxCallBytes, within);
  if (!answer) return base::Fail(answer.error());
  auto parsed = base::ParseJson(answer->line);
  const auto port = parsed && parsed->is_object() ? base::FindInt(*parsed, "httpPort", base::kExactWhole) : std::nullopt;
  if (!port || *port < 0 || *port > 65535) return base::Fail(ErrPortUnsaid());
  return static_cast<int>(*port);
}

std::pair<std::string, base::Status> RemoteCommand(const std::string& path, const std::string& command,
                                                   const std::string& code, std::chrono::milliseconds within) {
  base::Json request = {{"remote", command}};
  if (!code.empty()) request["code"] = code;
  auto answer = Exchange(path, base::WriteJson(request), within);
  if (!answer) return {"", base::Fail(answer.error())};
  auto parsed = base::ParseJson(*answer);
  if (!parsed || !parsed->is_object()) return {"", base::Fail(kNoAnswer)};
  const std::string text = parsed->value("text", "");
  const std::string error = parsed->value("error", "");
  if (!error.empty()) return {text, base::Fail(error)};
  return {text, base::Ok()};
}

namespace {

// The bridge's side of its calls. Each connection is made once the call
// before it has its answer, while the assistant reads that answer, so that a
// call waits for no connect and the host takes a connection while no call is
// in flight; the host reads
// one request a connection, so each is used once, and one kept past half the
// host's wait for a request is let go before the host drops it. A call's
// answer is waited for on the calling thread for a moment, which is all
// most calls take; one that takes longer is waited for on a task of its own,
// so the messages behind it are not held.
class Bridge {
 public:
  Bridge(std::string path, base::Duration at_once) : path_(std::move(path)), at_once_(at_once) {}
  ~Bridge() { waits_.Wait(); }

  // A tool may wait for a phone; the bridge waits as long as any tool can.
  static constexpr auto kLongestCall = std::chrono::minutes(10);

  void Call(const std::string& client, const std::string& tool, std::string_view arguments, Answer answer) {
    const auto deadline = std::chrono::steady_clock::now() + kLongestCall;
    auto conn = Send(CallRequest(client, tool, arguments) + "\n", deadline);
    if (!conn) return answer(Said(base::Fail(conn.error())));
    char buf[64 * 1024];
    auto first = conn->Read(buf, sizeof buf, std::chrono::steady_clock::now() + at_once_);
    if (!first && first.error().Is(base::ErrTimeout())) {
      DialNext();
      auto later = std::make_shared<proc::local::Conn>(std::move(*conn));
      return waits_.Spawn([later, deadline, answer = std::move(answer)] {
        answer(Said(CallAnswer(ReadAnswer(*later, deadline))));
      });
    }
    // A connection that failed or ended says so as no answer.
    if (!first || *first == 0) {
      answer(Said(CallAnswer(std::string())));
    } else {
      answer(Said(CallAnswer(ReadAnswer(*conn, deadline, std::string(buf, *first)))));
    }
    DialNext();
  }

 private:
  // The request written on a connection to the host.
  base::Result<proc::local::Conn> Send(const std::string& line, std::chrono::steady_clock::time_point deadline) {
    std::optional<proc::local::Conn> conn = Take();
    // A host that stopped since left that connection closed: the request
    // never reached it, so it goes on a new one.
    if (conn && !conn->Write(line, deadline)) conn.reset();
    if (!conn) {
      auto dialed = proc::local::Dial(path_, kLongestCall);
      if (!dialed) return base::Fail(ErrNotRunning());
      if (base::Status s = dialed->Write(line, deadline); !s) return base::Fail(s.error());
      conn = std::move(*dialed);
    }
    return std::move(*conn);
  }
  std::optional<proc::local::Conn> Take() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!ready_ || now - dialed_ > kRequestTime / 2) {
      ready_.reset();
      return std::nullopt;
    }
    return std::exchange(ready_, std::nullopt);
  }
  // Made only when the host takes it at once: a full backlog waits for no one.
  void DialNext() {
    auto conn = proc::local::Dial(path_, std::chrono::milliseconds(0));
    if (!conn) return;
    std::lock_guard lock(mu_);
    ready_ = std::move(*conn);
    dialed_ = std::chrono::steady_clock::now();
  }
  // The host's answer, or what the assistant is told instead.
  static Result Said(base::Result<Result> r) {
    if (r) return std::move(*r);
    if (r.error().Is(ErrNotRunning())) {
      return Fail(base::Sprintf("Quillmere isn't running on this computer. Start it (%s), then try again.", kStartIt));
    }
    return Fail(r.error().message());
  }

  const std::string path_;
  const base::Duration at_once_;
  std::mutex mu_;
  std::optional<proc::local::Conn> ready_;
  std::chrono::steady_clock::time_point dialed_{};
  base::TaskGroup waits_;
};

}  // namespace

Caller Forward(const std::string& path, base::Duration at_once) {
  auto bridge = std::make_shared<Bridge>(path, at_once);
  return [bridge](const std::string& client, const std::string& tool, std::string_view arguments, Answer answer) {
    bridge->Call(client, tool, arguments, std::move(answer));
  };
}

}  // namespace quillmere::mcp
