/*
 * Wraps OpenSSL's EVP and EC calls for hashing, HMAC, HKDF and P-256 key agreement. Algorithms are
 * fetched once and shared by the whole process, while contexts and keys belong to smart pointers,
 * so early returns free them. Failures come in three kinds: a failed fetch aborts, a failed hash
 * or HMAC throws bad_alloc, and HKDF and key operations mostly return an error. GenerateP256 and
 * DecodeP256 both end in P256FromParts, and the keys they give are what EcdhP256 takes.
 */
#include "wire/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "wire/random.h"

namespace quillmere::wire::crypto {

namespace {

// This and the structs below are deleters for unique_ptr, each calling the free function that
// matches its OpenSSL type.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  // BN_clear_free wipes the number before releasing it, which matters because GenerateP256 keeps a
  // private scalar in a Bn.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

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
  // A function-local static is initialised once even when threads race to it. The fetched object
  // is kept until the process ends, so callers must not free it.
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

// N must be the digest's own length, 32 for SHA-256 and 64 for SHA-512, because EVP_DigestFinal_ex
// writes that many bytes into out.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, N> out{};
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  // The parts are hashed as one run of bytes, so {"ab", "c"} and {"a", "bc"} give the same digest.
  // A caller to whom the boundaries matter has to put them into the data. Once ok is false, the
  // remaining steps are skipped.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == N;
  // Hashing in memory fails only when allocation does; nothing sound can follow.
  if (!ok) throw std::bad_alloc();
  return out;
}

Group P256Group() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) throw std::bad_alloc();
  return g;
}

// An EVP key of the P-256 group from its public point and, when given, its private scalar.
Result<Pkey> P256FromParts(std::span<const uint8_t> pub, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return base::Fail(OpenSslError("p256 parameters"));
  }
  // The builder has kept only pointers to pub and priv so far; this call copies the values, so
  // both must stay alive until here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return base::Fail(OpenSslError("p256 key"));
  }
  // The returned Pkey takes ownership of the raw key.
  return Pkey(key);
}

}  // namespace

base::Error OpenSslError(std::string_view op) {
  // Takes the oldest error of this thread's queue. The rest is cleared below, so that a later
  // failure is not described by a leftover of this one.
  unsigned long code = ERR_get_error();
  char text[256] = "unknown failure";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return base::Error(std::string(op) + ": " + text);
}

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
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it means the string's own length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  size_t n = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1 && n == out.size();
  if (!ok) throw std::bad_alloc();
  return out;
}

Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out) {
  KdfCtx ctx(EVP_KDF_CTX_new(Hkdf()));
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the KDF only reads these.
  auto* s = const_cast<uint8_t*>(secret.data());
  auto* t = const_cast<uint8_t*>(salt.data());
  auto* i = const_cast<uint8_t*>(info.data());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s, secret.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, t, salt.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size()),
                         OSSL_PARAM_construct_end()};
  // The size of out decides how many bytes are derived. HKDF with SHA-256 can give at most 255 ×
  // 32 = 8160 bytes, and a longer request comes back as an error.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Fail(OpenSslError("hkdf"));
  }
  return base::Ok();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are compared openly; only the comparison of the contents takes a time that does
  // not depend on where they differ.
  if (a.size() != b.size()) return false;
  // Empty spans may carry null pointers, so they are settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<P256Key> GenerateP256() {
  Group group = P256Group();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Allocated from OpenSSL's secure heap when the process has set one up, as this holds the
  // private scalar.
  Bn priv(BN_secure_new());
  Point pub(EC_POINT_new(group.get()));
  if (!priv || !pub) return base::Fail(OpenSslError("p256 key"));
  // A scalar in [1, n-1]; a draw outside it (chance about 2^-32) is drawn again.
  for (;;) {
    std::array<uint8_t, 32> raw;
    Random(raw);
    bool ok = BN_bin2bn(raw.data(), raw.size(), priv.get()) != nullptr;
    // The raw bytes are wiped before ok is looked at, so the failure path leaves no copy either. A
    // plain memset could be optimised away here.
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!ok) return base::Fail(OpenSslError("p256 key"));
    // Drawing again keeps all scalars equally likely; reducing the number modulo the order would
    // favour small ones.
    if (!BN_is_zero(priv.get()) && BN_cmp(priv.get(), order) < 0) break;
  }
  P256Key out;
  // The scalar passed third is multiplied by the curve's generator, which gives the public point.
  // Its uncompressed form takes 65 bytes: 0x04, then 32 each for X and Y.
  if (EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.pub.data(),
                         out.pub.size(), nullptr) != out.pub.size()) {
    return base::Fail(OpenSslError("p256 key"));
  }
  auto key = P256FromParts(out.pub, priv.get());
  if (!key) return base::Fail(key.error());
  out.key = std::move(*key);
  return out;
}

Result<Pkey> DecodeP256(std::span<const uint8_t> pub) {
  // The size is tested first, so pub[0] is not read from an empty span.
  if (pub.size() != 65 || pub[0] != 0x04) {
    return base::Fail("invalid P-256 public key: not an uncompressed point");
  }
  Group group = P256Group();
  Point point(EC_POINT_new(group.get()));
  if (!point) throw std::bad_alloc();
  if (EC_POINT_oct2point(group.get(), point.get(), pub.data(), pub.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    // The message returned here is fixed, so the queued errors are dropped; otherwise the next
    // OpenSslError on this thread would report them as its own.
    ERR_clear_error();
    return base::Fail("invalid P-256 public key: not on the curve");
  }
  return P256FromParts(pub, nullptr);
}

Result<std::array<uint8_t, 32>> EcdhP256(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::array<uint8_t, 32> out{};
  // n goes in as the room in out and comes back as the length written; a P-256 secret, the shared
  // point's X coordinate, fills all 32 bytes.
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return base::Fail(OpenSslError("ecdh"));
  }
  return out;
}

const EVP_CIPHER* Aes256Gcm() {
  // Fetched on the first call and shared from then on; callers borrow the pointer and must not
  // free it.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) std::abort();
    return c;
  }();
  return cipher;
}

}  // namespace quillmere::wire::crypto
