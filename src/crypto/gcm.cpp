#include "crypto/gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"

namespace quillmere::crypto {

namespace {

// EVP takes int lengths; larger buffers go through in pieces.
constexpr size_t kChunk = size_t(1) << 30;

// Once the key is set, GCM over memory cannot fail; a caller going on after a
// failure would lose its place in a stream of nonces, so it ends the process
// like a failed allocation.
void Must(int ok) {
  if (ok != 1) std::abort();
}

const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) std::abort();
    return c;
  }();
  return cipher;
}

void Update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    const size_t step = n < kChunk ? n : kChunk;
    int done = 0;
    Must(encrypt ? EVP_EncryptUpdate(ctx, out, &done, in, int(step))
                 : EVP_DecryptUpdate(ctx, out, &done, in, int(step)));
    // Associated data goes in with no output.
    if (out != nullptr) out += step;
    in += step;
    n -= step;
  }
}

}  // namespace

const base::Error& ErrAuthFailed() {
  static const base::Error e = base::Error::Sentinel("cipher: message authentication failed");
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

void Aes256Gcm::SealInto(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const uint8_t> aad,
                         std::initializer_list<std::span<const uint8_t>> plaintext, std::span<uint8_t> out) {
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

base::Status Aes256Gcm::OpenInPlace(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const uint8_t> aad,
                                    std::span<uint8_t> sealed) {
  if (sealed.size() < kGcmTagSize) {
    return base::Failf("a sealed message of %d bytes is shorter than its 16-byte tag", sealed.size());
  }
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

base::Result<base::Bytes> Aes256Gcm::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("a GCM nonce has 12 bytes, not %d", nonce.size());
  base::Bytes out(plaintext.size() + kGcmTagSize);
  SealInto(nonce.first<kGcmNonceSize>(), aad, {plaintext}, out);
  return out;
}

base::Result<base::Bytes> Aes256Gcm::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                          std::span<const uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("a GCM nonce has 12 bytes, not %d", nonce.size());
  base::Bytes out(sealed.begin(), sealed.end());
  if (auto st = OpenInPlace(nonce.first<kGcmNonceSize>(), aad, out); !st) return base::Fail(st.error());
  out.resize(out.size() - kGcmTagSize);
  return out;
}

}  // namespace quillmere::crypto
