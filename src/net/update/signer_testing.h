#pragma once
// A publisher's Ed25519 key made when a test runs, and the latest.json it
// signs, written the way the publisher writes it (independently of the
// manifest's own encoding, so that the two are checked against each other).

#include <openssl/evp.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>

#include "core/base/bytes.h"
#include "net/update/manifest.h"

namespace quillmere::update::testing {

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  // The key of a test build whose public half was fixed when it was built.
  explicit Signer(const std::array<uint8_t, 32>& seed)
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {
    if (key_ == nullptr) throw std::runtime_error("no Ed25519 key");
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  Key Public() const {
    Key out{};
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, out.data(), &n);
    return out;
  }

  // The standard base64 of the signature of text.
  std::string Sign(const std::string& text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return base::Base64Encode(std::span<const uint8_t>(sig, n));
  }

  // The JSON of the fields with their "sig": compact, signed keys in the
  // order the publisher writes them (texts without characters to escape).
  static std::string Body(int64_t build, const std::map<std::string, File>& files, const std::string& version) {
    std::string out = "{\"build\":" + std::to_string(build) + ",\"files\":{";
    const char* between = "";
    for (const auto& [name, f] : files) {
      out += between;
      out += "\"" + name + "\":{\"sha256\":\"" + f.sha256 + "\",\"size\":" + std::to_string(f.size) +
             ",\"url\":\"" + f.url + "\"}";
      between = ",";
    }
    return out + "},\"version\":\"" + version + "\"}";
  }

  std::string Latest(int64_t build, const std::map<std::string, File>& files, const std::string& version) const {
    const std::string body = Body(build, files, version);
    const std::string sig = Sign("quillmere-windows-update-v1." + body);
    return body.substr(0, body.size() - 1) + ",\"sig\":\"" + sig + "\"}";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace quillmere::update::testing
