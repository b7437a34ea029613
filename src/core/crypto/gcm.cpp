/*
 * Sets up keyed AES-256-GCM contexts and wraps the in-place calls in ones that return new buffers.
 * New checks the key length before constructing; Seal and Open check the nonce length and leave
 * the cipher work to SealInto and OpenInPlace. An object's calls share one context, which each
 * message restarts with its own nonce.
 */
#include "core/crypto/gcm.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "core/base/format.h"

namespace quillmere::crypto {

namespace {

const EVP_CIPHER* Cipher() {
  // Fetched on first use and kept for the life of the process, so making a context does not repeat
  // the lookup.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) std::abort();
    return c;
  }();
  return cipher;
}

}  // namespace

// With kChunk at 2^30, 2^31 + 5 bytes go in as 2^30, 2^30 and 5. No step exceeds kChunk, so Update
// never calls back into here.
void gcm_internal::UpdateLarge(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    const size_t step = n < kChunk ? n : kChunk;
    Update(ctx, encrypt, out, in, step);
    if (out != nullptr) out += step;  // associated data goes in with no output
    in += step;
    n -= step;
  }
}

base::Status gcm_internal::ShortSealed(size_t n) {
  return base::Failf("a sealed message of %d bytes is shorter than its 16-byte tag", n);
}

const base::Error& ErrAuthFailed() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("cipher: message authentication failed"));
  return e;
}

void Aes256Gcm::CtxFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }

Aes256Gcm::Aes256Gcm(std::span<const uint8_t, kGcmKeySize> key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  // Neither direction yet (-1): each message chooses its own with its nonce.
  if (EVP_CipherInit_ex2(ctx_.get(), Cipher(), key.data(), nullptr, -1, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

base::Result<Aes256Gcm> Aes256Gcm::New(std::span<const uint8_t> key) {
  if (key.size() != kGcmKeySize) return base::Failf("an AES-256 key has 32 bytes, not %d", key.size());
  return Aes256Gcm(key.first<kGcmKeySize>());
}

base::Result<base::Bytes> Aes256Gcm::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("a GCM nonce has 12 bytes, not %d", nonce.size());
  // Room for the tag is required: SealInto aborts on any other size.
  base::Bytes out(plaintext.size() + kGcmTagSize);
  SealInto(nonce.first<kGcmNonceSize>(), aad, {plaintext}, out);
  return out;
}

base::Result<base::Bytes> Aes256Gcm::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                          std::span<const uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("a GCM nonce has 12 bytes, not %d", nonce.size());
  base::Bytes out(sealed.begin(), sealed.end());
  if (auto st = OpenInPlace(nonce.first<kGcmNonceSize>(), aad, out); !st) return base::Fail(st.error());
  // Cannot underflow, since OpenInPlace has already refused anything shorter than the tag.
  out.resize(out.size() - kGcmTagSize);
  return out;
}

}  // namespace quillmere::crypto
