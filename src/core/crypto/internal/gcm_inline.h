#pragma once
// The inline part of core/crypto/gcm.h: the calls made once per message.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "core/crypto/gcm.h"

namespace quillmere::crypto {

namespace gcm_internal {
inline constexpr size_t kChunk = size_t(1) << 30;
// Once the key is set, GCM over memory cannot fail; a caller going on after
// a failure would lose its place in a stream of nonces, so it ends the
// process like a failed allocation.
inline void Must(int ok) {
  if (ok != 1) [[unlikely]] std::abort();
}
// Pieces of a gigabyte and more, which EVP's int lengths cannot take at once.
void UpdateLarge(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n);
inline void Update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n) {
  if (n == 0) return;
  if (n > kChunk) [[unlikely]] return UpdateLarge(ctx, encrypt, out, in, n);
  int done = 0;
  Must(encrypt ? EVP_EncryptUpdate(ctx, out, &done, in, int(n)) : EVP_DecryptUpdate(ctx, out, &done, in, int(n)));
}
base::Status ShortSealed(size_t n);
}  // namespace gcm_internal

inline void Aes256Gcm::SealInto(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const uint8_t> aad,
                                std::initializer_list<std::span<const uint8_t>> plaintext, std::span<uint8_t> out) {
  using namespace gcm_internal;
  size_t n = 0;
  for (auto part : plaintext) n += part.size();
  // A buffer of another size is a fault of the calling code, not of its input.
  if (out.size() != n + kGcmTagSize) std::abort();
  EVP_CIPHER_CTX* ctx = ctx_.get();
  Must(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr));
  if (!aad.empty()) Update(ctx, true, nullptr, aad.data(), aad.size());
  uint8_t* at = out.data();
  for (auto part : plaintext) {
    Update(ctx, true, at, part.data(), part.size());
    at += part.size();
  }
  int done = 0;
  Must(EVP_EncryptFinal_ex(ctx, at, &done));
  Must(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), at));
}

inline base::Status Aes256Gcm::OpenInPlace(std::span<const uint8_t, kGcmNonceSize> nonce,
                                           std::span<const uint8_t> aad, std::span<uint8_t> sealed) {
  using namespace gcm_internal;
  if (sealed.size() < kGcmTagSize) return ShortSealed(sealed.size());
  EVP_CIPHER_CTX* ctx = ctx_.get();
  Must(EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr));
  const size_t body = sealed.size() - kGcmTagSize;
  // The tag is read before the body is decrypted over the bytes in front of it.
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, sealed.data() + body, kGcmTagSize);
  if (!aad.empty()) Update(ctx, false, nullptr, aad.data(), aad.size());
  Update(ctx, false, sealed.data(), sealed.data(), body);
  Must(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), tag));
  int done = 0;
  uint8_t none[kGcmTagSize];
  if (EVP_DecryptFinal_ex(ctx, none, &done) != 1) {
    OPENSSL_cleanse(sealed.data(), body);
    return base::Fail(ErrAuthFailed());
  }
  return base::Ok();
}

}  // namespace quillmere::crypto
