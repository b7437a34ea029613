#pragma once
// The bearer token local HTTP clients must send: 32 random bytes as 64
// lower-case hex characters in `mcp-token`, owner-only, made once and kept.

#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace quillmere::mcp {

std::filesystem::path TokenPath(const std::filesystem::path& dir);

// The valid token in the folder, or a new one written there. A new token
// that could not be written comes back with the write's failure beside it.
struct TokenResult {
  std::string token;
  base::Status written;
};
TokenResult Token(const std::filesystem::path& dir);

// The valid token, or empty; never makes one.
std::string ReadToken(const std::filesystem::path& dir);

}  // namespace quillmere::mcp
