/*
 * Speaks both ends of the local call socket, one JSON line each way. CallThrough and RemoteCommand
 * build a request and send it through Exchange; ServeRequest decodes one and routes it to the
 * admin or to the tool caller. Forward wraps CallThrough as a Caller, so a bridge process can pass
 * its calls to the running host.
 */
#include "mcp/call_socket.h"

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "mcp/internal/raw_json.h"
#include "mcp/start_words.h"
#include "proc/local_socket.h"

namespace quillmere::mcp {

namespace {

using internal::Node;

// A missing member and one that is not a string both read as empty, so callers can't tell them
// from "".
std::string Member(const Node& request, std::string_view key) {
  const Node* n = request.Member(key);
  return n != nullptr && n->type == Node::Type::kString ? n->text : "";
}

// One request, then one answer line read through the size limit.
base::Result<std::string> Exchange(const std::string& path, const std::string& request,
                                   std::chrono::milliseconds within) {
  // One deadline covers the write and all the reads, and time spent dialling counts against it.
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto conn = proc::local::Dial(path, within);
  // Whatever the reason the dial fails, the caller sees ErrNotRunning, which Forward turns into
  // advice to start the program.
  if (!conn) return base::Fail(ErrNotRunning());
  if (base::Status s = conn->Write(request + "\n", deadline); !s) return base::Fail(s.error());
  std::string answer;
  char buf[64 * 1024];
  while (answer.size() <= kMaxCallBytes) {
    auto n = conn->Read(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
    if (answer.find('\n') != std::string::npos) break;
  }
  // A read can carry the answer past the limit, so the size is checked again after the loop. An
  // oversized answer is emptied, not cut, since a cut line could not be parsed.
  if (answer.size() > kMaxCallBytes) answer.clear();
  return answer.substr(0, answer.find('\n'));
}

const char kNoAnswer[] = "the running Quillmere didn't answer (it may have stopped)";

}  // namespace

std::string SocketPath(const std::string& dir) { return (std::filesystem::path(dir) / "mcp.sock").string(); }

const base::Error& ErrNotRunning() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("Quillmere isn't running"));
  return e;
}

// Calls done once on each path, provided caller answers once: with nullopt for a request that is
// too big or not an object, otherwise with a line ending in a line feed.
void ServeRequest(std::string_view text, const Caller& caller, const Admin& admin,
                  std::function<void(std::optional<std::string>)> done) {
  if (text.size() > kMaxCallBytes) return done(std::nullopt);
  auto request = internal::ParseRaw(text, /*rest_ignored=*/true);
  if (!request || request->type != Node::Type::kObject) return done(std::nullopt);
  // A non-empty "remote" wins over tool members in the same request.
  if (const std::string remote = Member(*request, "remote"); !remote.empty()) {
    base::Json answer;
    if (!admin) {
      answer = {{"text", ""}, {"error", "this host doesn't take remote commands"}};
    } else {
      auto [words, status] = admin(remote, Member(*request, "code"));
      answer = {{"text", words}};
      // The error member is written only on failure; RemoteCommand reads its absence as success.
      if (!status) answer["error"] = status.error().message();
    }
    return done(base::WriteJson(answer) + "\n");
  }
  const Node* arguments = request->Member("arguments");
  const std::string raw = arguments != nullptr ? internal::WriteRaw(*arguments) : "";
  caller(Member(*request, "client"), Member(*request, "name"), raw,
         [done = std::move(done)](Result r) { done(base::WriteJson(r.ToJson()) + "\n"); });
}

base::Result<Result> CallThrough(const std::string& path, const std::string& client, const std::string& tool,
                                 std::string_view arguments, std::chrono::milliseconds within) {
  // The arguments travel as the client wrote them (numbers as written); ones
  // that do not read go as text, for the tool to refuse.
  std::string request;
  // Builds the object by hand so that raw arguments go in untouched. Tool "send" and client "x"
  // without arguments give {"name":"send","client":"x"}; with all three empty the request becomes
  // {}.
  const auto add = [&](std::string_view key, const std::string& value) {
    request += (request.empty() ? "{" : ",") + base::JsonString(key) + ":" + value;
  };
  if (!tool.empty()) add("name", base::JsonString(tool));
  if (!arguments.empty()) {
    auto args = internal::ParseRaw(arguments, /*rest_ignored=*/true);
    add("arguments", args ? internal::WriteRaw(*args) : base::JsonString(arguments));
  }
  if (!client.empty()) add("client", base::JsonString(client));
  request = request.empty() ? "{}" : request + "}";
  auto answer = Exchange(path, request, within);
  if (!answer) return base::Fail(answer.error());
  auto parsed = base::ParseJson(*answer);
  // Text that does not parse and JSON that is no Result give the same message, which also covers a
  // host that stopped halfway through.
  if (!parsed) return base::Fail(kNoAnswer);
  auto result = Result::FromJson(*parsed);
  if (!result) return base::Fail(kNoAnswer);
  return result;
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

Caller Forward(const std::string& path) {
  // The exchange runs on the calling thread and can block it for the whole wait, so this Caller
  // should not be run on an event loop.
  return [path](const std::string& client, const std::string& tool, std::string_view arguments, Answer answer) {
    // A tool may wait for a phone; the bridge waits as long as any tool can.
    auto r = CallThrough(path, client, tool, arguments, std::chrono::minutes(10));
    if (r) return answer(std::move(*r));
    if (r.error().Is(ErrNotRunning())) {
      return answer(
          Fail(base::Sprintf("Quillmere isn't running on this computer. Start it (%s), then try again.", kStartIt)));
    }
    answer(Fail(r.error().message()));
  };
}

}  // namespace quillmere::mcp
