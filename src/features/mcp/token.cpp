/*
 * Keeps the local HTTP token in a file: a valid stored one is reused, otherwise a new one is made
 * and written. A missing, unreadable or malformed file counts as no token, so Token replaces it.
 */
#include "features/mcp/token.h"

#include <filesystem>

#include <re2/re2.h>

#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/private/private.h"

namespace quillmere::mcp {

std::filesystem::path TokenPath(const std::filesystem::path& dir) { return dir / "mcp-token"; }

std::string ReadToken(const std::filesystem::path& dir) {
  static const RE2 kValid("^[0-9a-f]{64}$");
  auto text = base::ReadFile(TokenPath(dir));
  if (!text) return "";
  std::string token(base::TrimAscii(*text));
  return RE2::FullMatch(token, kValid) ? token : "";
}

TokenResult Token(const std::filesystem::path& dir) {
  if (std::string kept = ReadToken(dir); !kept.empty()) return {kept, base::Ok()};
  TokenResult out{base::HexEncode(base::SecureRandomBytes(32)), base::Ok()};
  if (base::Status s = private_::Folder(dir); !s) {
    out.written = s;
    return out;
  }
  // ReadToken trims the added newline before matching the 64 characters.
  out.written = base::WriteFileAtomic(TokenPath(dir), out.token + "\n", 0600);
  return out;
}

}  // namespace quillmere::mcp
