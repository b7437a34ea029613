#pragma once
// The update server's manifest, latest.json: the newest build and its program
// files, signed with Ed25519 by whoever publishes the builds. A Manifest is
// made only by ParseFor, after its signature verified, so every program file
// the updater fetches comes from a signed list of sizes and digests.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::update {

// An Ed25519 public key.
using Key = std::array<uint8_t, 32>;

struct File {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
  std::string url;  // absolute, or relative to the server's base
};

class Manifest {
 public:
  int64_t build = 0;
  std::map<std::string, File> files;  // "amd64", "amd64-cli"
  std::string sig;                    // standard base64 of 64 bytes
  std::string version;

  // What the publisher signs for the system word ("windows"): the prefix and
  // the manifest's compact JSON made again without "sig".
  std::string Signed(std::string_view os) const;

 private:
  Manifest() = default;
  friend base::Result<Manifest> ParseFor(std::string_view os, std::string_view data, const Key& key);
};

// Decodes latest.json and checks its signature with key: "latest.json: <why>"
// when it isn't a manifest, "latest.json isn't signed by Quillmere" when the
// signature is missing, malformed or made by another key or over other text.
base::Result<Manifest> ParseFor(std::string_view os, std::string_view data, const Key& key);

// Whether sig is key's Ed25519 signature of text.
bool Verify(const Key& key, std::span<const uint8_t> sig, std::string_view text);

}  // namespace quillmere::update
