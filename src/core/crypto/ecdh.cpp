/*
 * Makes and parses P-256 keys and derives shared secrets for P-256 and X25519 through OpenSSL's
 * EVP interface. GenerateP256 draws a scalar, computes its public point and hands both to
 * P256FromParts; DecodeP256 checks a peer's bytes and uses the same helper without a scalar. The
 * resulting keys feed EcdhP256, while X25519 starts from raw bytes and builds its keys for the one
 * call. Failures come back as Result errors, except that failing to make the group, or the point
 * in DecodeP256, throws std::bad_alloc.
 */
#include "core/crypto/ecdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <new>

#include "core/base/format.h"
#include "core/crypto/hash.h"
#include "core/crypto/internal/openssl.h"
#include "core/crypto/random.h"

namespace quillmere::crypto {

namespace {

using internal::OpenSslError;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Wipes the number before freeing it, because it holds the private scalar.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Group P256Group() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) throw std::bad_alloc();
  return g;
}

// An EVP key of the P-256 group from its public point and, when given, its private scalar.
base::Result<Pkey> P256FromParts(std::span<const uint8_t> pub, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to the point and the scalar until OSSL_PARAM_BLD_to_param copies
  // them, so both must stay alive until then. A length of 0 for the group name means it is
  // measured as a C string.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return base::Fail(OpenSslError("p256 parameters"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: a key pair with a scalar, the public part alone
  // without one. The null checks come first, so a failed allocation above never reaches the EVP
  // calls.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return base::Fail(OpenSslError("p256 key"));
  }
  // EVP_PKEY_fromdata allocated the key, and ownership passes to the caller here.
  return Pkey(key);
}

}  // namespace

base::Result<P256Key> GenerateP256() {
  Group group = P256Group();
  // Borrowed from the group, so it is valid only while group lives.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Bn priv(BN_secure_new());
  Point pub(EC_POINT_new(group.get()));
  if (!priv || !pub) return base::Fail(OpenSslError("p256 key"));
  // A scalar in [1, n-1]; a draw outside it (chance about 2^-32) is drawn again.
  for (;;) {
    std::array<uint8_t, 32> raw;
    Random(raw);
    bool ok = BN_bin2bn(raw.data(), raw.size(), priv.get()) != nullptr;
    // Wiped before the result is checked, so the raw scalar does not stay on the stack on either
    // path. OPENSSL_cleanse is used because a plain memset of a dying array may be optimised away.
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!ok) return base::Fail(OpenSslError("p256 key"));
    // Drawing again keeps the scalars uniform; reducing a large draw modulo n would favour small
    // values.
    if (!BN_is_zero(priv.get()) && BN_cmp(priv.get(), order) < 0) break;
  }
  P256Key out;
  // The scalar in this position multiplies the group's generator, giving the public point. The
  // encoding is 1 + 32 + 32 = 65 bytes, and point2oct returns 0 on failure, so one comparison
  // covers errors and length.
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

base::Result<Pkey> DecodeP256(std::span<const uint8_t> pub) {
  // The size is tested first, so an empty span is never indexed.
  if (pub.size() != 65 || pub[0] != 0x04) {
    return base::Fail("invalid P-256 public key: not an uncompressed point");
  }
  Group group = P256Group();
  Point point(EC_POINT_new(group.get()));
  if (!point) throw std::bad_alloc();
  if (EC_POINT_oct2point(group.get(), point.get(), pub.data(), pub.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    // The caller gets a fixed text, so OpenSSL's own entries are dropped here; left in the
    // thread's queue, they could turn up in the report of a later, unrelated failure.
    ERR_clear_error();
    return base::Fail("invalid P-256 public key: not on the curve");
  }
  return P256FromParts(pub, nullptr);
}

// Both keys must be on the same curve. n goes in as the room in out and comes back as the length
// written; anything but 32 is an error, so a short result is never returned with zeros behind it.
base::Result<std::array<uint8_t, 32>> EcdhP256(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return base::Fail(OpenSslError("ecdh"));
  }
  return out;
}

const base::Error& ErrLowOrderPoint() {
  // Never freed on purpose: the reference stays valid during shutdown, and there is one object for
  // identity comparison.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("x25519: a low-order point"));
  return e;
}

base::Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t> scalar, std::span<const uint8_t> point) {
  if (scalar.size() != 32) return base::Failf("bad scalar length: %d, expected 32", scalar.size());
  if (point.size() != 32) return base::Failf("bad point length: %d, expected 32", point.size());
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
  if (!priv || !peer) return base::Fail(OpenSslError("x25519"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return base::Fail(OpenSslError("x25519"));
  // OpenSSL refuses the all-zero result itself; with the peer check off
  // that refusal is the only way the derivation can fail from here.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return base::Fail(OpenSslError("x25519"));
  }
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    (void)OpenSslError("x25519");  // empties the thread's error queue
    return base::Fail(ErrLowOrderPoint());
  }
  static const std::array<uint8_t, 32> zero{};
  // A second guard: an all-zero result gives the same error even if the derivation reports
  // success. The comparison is constant-time because out is a secret.
  if (ConstantTimeEqual(out, zero)) return base::Fail(ErrLowOrderPoint());
  return out;
}

}  // namespace quillmere::crypto
