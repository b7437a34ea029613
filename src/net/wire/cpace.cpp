#include "net/wire/cpace.h"

#include <openssl/bn.h>

#include <memory>
#include <new>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/crypto/ecdh.h"
#include "core/crypto/hash.h"

namespace quillmere::wire {

namespace {

constexpr std::string_view kDomain = "quillmere-cpace-v1";
constexpr std::string_view kIskLabel = " isk";

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn NewBn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// Arithmetic failures of BIGNUM are allocation failures.
void Check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

const base::Error& ErrLowOrderShare() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("cpace: a low-order share"));
  return e;
}

namespace cpace_internal {

Key32 MapDigest(std::span<const uint8_t, 64> digest) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  BN_CTX* c = ctx.get();

  Bn p = NewBn(), a = NewBn(), minus_a = NewBn(), r = NewBn(), t = NewBn(), v = NewBn(),
     w = NewBn(), e = NewBn(), one = NewBn();
  // p = 2^255 - 19
  Check(BN_set_bit(p.get(), 255));
  Check(BN_sub_word(p.get(), 19));
  Check(BN_set_word(a.get(), 486662));
  Check(BN_mod_sub(minus_a.get(), p.get(), a.get(), p.get(), c));  // -A mod p
  Check(BN_one(one.get()));

  // r: the digest read little-endian, reduced modulo p.
  if (BN_lebin2bn(digest.data(), int(digest.size()), t.get()) == nullptr) throw std::bad_alloc();
  Check(BN_nnmod(r.get(), t.get(), p.get(), c));

  // v = -A / (1 + 2r^2); the inverse as a power, so 0 maps to 0.
  Check(BN_mod_sqr(t.get(), r.get(), p.get(), c));
  Check(BN_mod_add(t.get(), t.get(), t.get(), p.get(), c));
  Check(BN_mod_add(t.get(), t.get(), one.get(), p.get(), c));
  Check(BN_sub(e.get(), p.get(), one.get()));
  Check(BN_sub_word(e.get(), 1));  // p - 2
  // The values follow from the code, so the powers take time that does not depend on them.
  Check(BN_mod_exp_mont_consttime(t.get(), t.get(), e.get(), p.get(), c, nullptr));
  Check(BN_mod_mul(v.get(), minus_a.get(), t.get(), p.get(), c));
  if (BN_is_zero(v.get())) Check(BN_copy(v.get(), minus_a.get()) != nullptr);

  // w = v^3 + A v^2 + v = v (v (v + A) + 1)
  Check(BN_mod_add(w.get(), v.get(), a.get(), p.get(), c));
  Check(BN_mod_mul(w.get(), w.get(), v.get(), p.get(), c));
  Check(BN_mod_add(w.get(), w.get(), one.get(), p.get(), c));
  Check(BN_mod_mul(w.get(), w.get(), v.get(), p.get(), c));

  if (!BN_is_zero(w.get())) {
    // Euler's criterion: w^((p-1)/2) is 1 for a square.
    Check(BN_sub(e.get(), p.get(), one.get()));
    Check(BN_rshift1(e.get(), e.get()));
    Check(BN_mod_exp_mont_consttime(t.get(), w.get(), e.get(), p.get(), c, nullptr));
    if (!BN_is_one(t.get())) {
      // -v - A
      Check(BN_mod_sub(v.get(), minus_a.get(), v.get(), p.get(), c));
    }
  }

  Key32 out{};
  if (BN_bn2lebinpad(v.get(), out.data(), int(out.size())) != int(out.size())) throw std::bad_alloc();
  return out;
}

}  // namespace cpace_internal

Key32 CPaceGenerator(std::string_view code, std::span<const uint8_t> device_id,
                     std::span<const uint8_t> nonce) {
  const uint8_t length = uint8_t(code.size() & 0xff);
  const crypto::Digest512 digest = crypto::Sha512(
      {base::AsBytes(kDomain), std::span(&length, 1), base::AsBytes(code), device_id, nonce});
  return cpace_internal::MapDigest(digest);
}

base::Result<Key32> X25519(std::span<const uint8_t> scalar, std::span<const uint8_t> point) {
  auto out = crypto::X25519(scalar, point);
  // A low-order share is the peer's doing, and named as CPace's refusal.
  if (!out && out.error().Is(crypto::ErrLowOrderPoint())) return base::Fail(ErrLowOrderShare());
  return out;
}

Key32 CPacePSK(std::span<const uint8_t> k) {
  return crypto::Sha256({base::AsBytes(kDomain), base::AsBytes(kIskLabel), k});
}

}  // namespace quillmere::wire
