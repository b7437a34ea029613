/*
 * Lets a request through to the server only after its path, host, origin and token have passed, in
 * that order. The first check that fails answers at once with a plain-text error, and the server
 * is then never called.
 */
#include "features/mcp/http.h"

#include <algorithm>

#include "core/base/format.h"

namespace quillmere::mcp {

namespace {

// Takes unsigned char because tolower is undefined for the negative values a plain char may hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string Trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Equal lengths first, then every byte without stopping early.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects the differing bits of all bytes: "ab" against "ac" leaves 1 in diff, so the result is
  // false.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Server::HttpAnswer Text(int status, const std::string& text) {
  Server::HttpAnswer out;
  out.status = status;
  out.content_type = "text/plain; charset=utf-8";
  out.body = text + "\n";
  return out;
}

}  // namespace

bool HttpHandler::AllowedHost(const std::string& value) const {
  // The port must be there and match: with port 8000, "localhost:8000" passes, but "localhost"
  // alone doesn't.
  return value == base::Sprintf("127.0.0.1:%d", port_) || value == base::Sprintf("localhost:%d", port_);
}

void HttpHandler::Serve(const HttpIn& request, std::function<void(Server::HttpAnswer)> done) const {
  if (request.path != "/mcp") return done(Text(404, "404 page not found"));
  if (!AllowedHost(Lower(request.host))) {
    return done(Text(403, base::Sprintf("Forbidden: this endpoint answers only as 127.0.0.1:%d", port_)));
  }
  if (!request.origin.empty()) {
    std::string origin = Lower(request.origin);
    if (origin.starts_with("http://")) origin.erase(0, 7);
    if (!AllowedHost(origin)) return done(Text(403, "Forbidden: requests from web pages aren't answered"));
  }
  const std::string_view auth = request.authorization;
  // The prefix is matched with its exact case and is 7 characters long, space included; further
  // spaces or tabs around the token are ignored.
  if (!auth.starts_with("Bearer ") || !SameToken(Trimmed(auth.substr(7)), token_)) {
    Server::HttpAnswer out = Text(
        401, "Unauthorized: send the token Quillmere shows (quillmere-host mcp --help) as Authorization: Bearer <token>");
    out.headers["WWW-Authenticate"] = "Bearer realm=\"quillmere\"";
    return done(std::move(out));
  }
  // From here the server owns the answer and calls done itself.
  server_.ServeHttp({request.method, request.content_type, request.accept, request.body}, std::move(done));
}

}  // namespace quillmere::mcp
