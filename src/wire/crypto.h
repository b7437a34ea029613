#pragma once
// The OpenSSL primitives the link needs, each behind a small owning type so
// that no OpenSSL object can leak on an early return.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "base/bytes.h"
#include "base/error.h"

namespace quillmere::wire::crypto {

using base::Bytes;
using base::Result;
using base::Status;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// "op: reason" with the reason OpenSSL queued for this thread (the queue is emptied).
base::Error OpenSslError(std::string_view op);

using Digest256 = std::array<uint8_t, 32>;
using Digest512 = std::array<uint8_t, 64>;

// Hashes the parts one after another, as if they were one string.
Digest256 Sha256(std::initializer_list<std::span<const uint8_t>> parts);
Digest512 Sha512(std::initializer_list<std::span<const uint8_t>> parts);
Digest256 HmacSha256(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> parts);
// RFC 5869 with SHA-256; out.size() bytes of output keying material.
Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out);

// True when both are as long and equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// An ephemeral P-256 key pair drawn from the link's random source.
struct P256Key {
  Pkey key;
  std::array<uint8_t, 65> pub;  // uncompressed: 0x04, X, Y
};
Result<P256Key> GenerateP256();
// Strict decoding of an uncompressed point: 65 bytes, 0x04, on the curve.
Result<Pkey> DecodeP256(std::span<const uint8_t> pub);
// The X coordinate of the shared point.
Result<std::array<uint8_t, 32>> EcdhP256(EVP_PKEY* priv, EVP_PKEY* peer);

// The AES-256-GCM cipher, fetched once.
const EVP_CIPHER* Aes256Gcm();

}  // namespace quillmere::wire::crypto
