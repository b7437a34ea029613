/*
 * Computes SHA-2 digests, HMAC and HKDF through OpenSSL's fetched algorithms, and compares secrets
 * in constant time. Each algorithm is fetched on first use, kept in a function-local static and
 * shared by later calls, while the one-shot functions make a context of their own per call.
 * Sha256Stream instead keeps one context across Update calls. Failures while hashing throw
 * std::bad_alloc, a failed fetch ends the process, and only HkdfSha256 reports an error to its
 * caller.
 */
#include "core/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/crypto/internal/openssl.h"

namespace quillmere::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Algorithms fetched once for the life of the process; a fetch that fails
// means the OpenSSL installation itself is broken.
const EVP_MD* FetchedMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  return md;
}
const EVP_MD* Sha256Md() {
  // C++ initialises a local static once even when several threads arrive together, so the fetch
  // needs no lock.
  static const EVP_MD* md = FetchedMd("SHA256");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = FetchedMd("SHA512");
  return md;
}
EVP_MAC* Hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return mac;
}
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) std::abort();
    return k;
  }();
  return kdf;
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// Drops whatever was fed so far and starts over in the same context. The constructor depends on it
// for the first initialisation, without which Update would fail.
void Sha256Stream::Reset() {
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr) != 1) throw std::bad_alloc();
}
void Sha256Stream::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) throw std::bad_alloc();
}
Digest256 Sha256Stream::Final() {
  Digest256 out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1) throw std::bad_alloc();
  // Leaves the stream ready for the next message. A second Final with no Update between gives the
  // digest of the empty string, not the same digest again.
  Reset();
  return out;
}

namespace {

// N must be the digest length of md, 32 for SHA-256 and 64 for SHA-512; a mismatch ends in the
// throw below.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, N> out{};
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  // Once ok is false the && skips the remaining calls, so a null context is never used.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == N;
  // Hashing in memory fails only when allocation does; nothing sound can follow.
  if (!ok) throw std::bad_alloc();
  return out;
}

}  // namespace

Digest256 Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  return Digest<32>(Sha256Md(), parts);
}

Digest512 Sha512(std::initializer_list<std::span<const uint8_t>> parts) {
  return Digest<64>(Sha512Md(), parts);
}

Digest256 HmacSha256(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> parts) {
  Digest256 out{};
  MacCtx ctx(EVP_MAC_CTX_new(Hmac()));
  // A writable array because OSSL_PARAM takes a non-const char pointer. It has to outlive the init
  // call that reads it.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  size_t n = 0;
  // The size check makes sure a whole 32-byte MAC was written, so a partly filled array is never
  // returned.
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1 && n == out.size();
  if (!ok) throw std::bad_alloc();
  return out;
}

// The digest is the only setting given, so OpenSSL runs its default mode: extract a key from
// secret and salt, then expand it with info to out.size() bytes.
base::Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  KdfCtx ctx(EVP_KDF_CTX_new(Hkdf()));
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the KDF only reads these. It
  // refuses a null pointer even for no bytes, so an empty part points at one.
  static uint8_t none = 0;
  auto at = [](std::span<const uint8_t> p) { return p.empty() ? &none : const_cast<uint8_t*>(p.data()); };
  uint8_t* s = at(secret);
  uint8_t* t = at(salt);
  uint8_t* i = at(info);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s, secret.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, t, salt.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size()),
                         OSSL_PARAM_construct_end()};
  // The limit of 255 * 32 = 8160 bytes is enforced by OpenSSL inside this call, which is why
  // asking for too much shows up as a derivation error.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Fail(internal::OpenSslError("hkdf"));
  }
  return base::Ok();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Different lengths return at once, so the lengths themselves are not hidden, only the contents.
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer; returning here keeps it away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::crypto
