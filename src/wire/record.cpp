#include "wire/record.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace quillmere::wire {

namespace {

// EVP takes int lengths; larger buffers go through in pieces.
constexpr size_t kChunk = size_t(1) << 30;

// Once the key is set, GCM over memory cannot fail; going on after a failure
// would desynchronise the counters, so it ends the process like a failed allocation.
void Must(int ok) {
  if (ok != 1) std::abort();
}

void Update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    const size_t step = n < kChunk ? n : kChunk;
    int done = 0;
    Must(encrypt ? EVP_EncryptUpdate(ctx, out, &done, in, int(step))
                 : EVP_DecryptUpdate(ctx, out, &done, in, int(step)));
    out += step;
    in += step;
    n -= step;
  }
}

}  // namespace

const base::Error& ErrAuthFailed() {
  static const base::Error e = base::Error::Sentinel("cipher: message authentication failed");
  return e;
}

const base::Error& ErrEmptyRecord() {
  static const base::Error e = base::Error::Sentinel("empty record");
  return e;
}

Record::Record(std::span<const uint8_t, 32> key) : aead_(EVP_CIPHER_CTX_new()) {
  if (!aead_) throw std::bad_alloc();
  // The key schedule is done once here; each record only sets its nonce.
  if (EVP_CipherInit_ex2(aead_.get(), crypto::Aes256Gcm(), key.data(), nullptr, -1, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Record::NextNonce() {
  base::PutU64(nonce_ + 4, counter_);
  ++counter_;
}

SealedBytes Record::Seal(uint8_t kind, std::span<const uint8_t> payload) {
  NextNonce();
  EVP_CIPHER_CTX* ctx = aead_.get();
  Must(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce_, nullptr));
  SealedBytes out(1 + payload.size() + kTagSize);
  // The kind byte and the payload go through the stream cipher as two
  // pieces, so the plaintext is never assembled in a buffer of its own.
  Update(ctx, true, out.data(), &kind, 1);
  Update(ctx, true, out.data() + 1, payload.data(), payload.size());
  int done = 0;
  Must(EVP_EncryptFinal_ex(ctx, out.data() + 1 + payload.size(), &done));
  Must(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + 1 + payload.size()));
  return out;
}

base::Result<Opened> Record::Open(base::Bytes sealed) {
  NextNonce();
  if (sealed.size() < kTagSize) return base::Fail(ErrAuthFailed());
  EVP_CIPHER_CTX* ctx = aead_.get();
  Must(EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce_, nullptr));
  const size_t body = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + body, kTagSize);
  Update(ctx, false, sealed.data(), sealed.data(), body);
  Must(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag));
  int done = 0;
  uint8_t none[kTagSize];
  if (EVP_DecryptFinal_ex(ctx, none, &done) != 1) {
    OPENSSL_cleanse(sealed.data(), body);
    return base::Fail(ErrAuthFailed());
  }
  if (body == 0) return base::Fail(ErrEmptyRecord());
  sealed.resize(body);
  Opened o;
  o.kind = sealed[0];
  o.plaintext = std::move(sealed);
  return o;
}

}  // namespace quillmere::wire
