#include "mcp/token.h"

#include <filesystem>

#include <re2/re2.h>

#include "base/bytes.h"
#include "base/files.h"
#include "private/private.h"

namespace quillmere::mcp {

namespace {

std::string Trimmed(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string TokenPath(const std::string& dir) { return (std::filesystem::path(dir) / "mcp-token").string(); }

std::string ReadToken(const std::string& dir) {
  static const RE2 kValid("^[0-9a-f]{64}$");
  auto text = base::ReadFile(TokenPath(dir));
  if (!text) return "";
  std::string token = Trimmed(std::move(*text));
  return RE2::FullMatch(token, kValid) ? token : "";
}

TokenResult Token(const std::string& dir) {
  if (std::string kept = ReadToken(dir); !kept.empty()) return {kept, base::Ok()};
  TokenResult out{base::HexEncode(base::SecureRandomBytes(32)), base::Ok()};
  if (base::Status s = private_::Folder(dir); !s) {
    out.written = s;
    return out;
  }
  out.written = base::WriteFileAtomic(TokenPath(dir), out.token + "\n", 0600);
  return out;
}

}  // namespace quillmere::mcp
