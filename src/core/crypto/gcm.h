#pragma once
// AES-256-GCM with the standard 12-byte nonce and 16-byte tag; a sealed
// message is the ciphertext followed by the tag.

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::crypto {

inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Compared by identity: a tag that did not verify (another key, nonce,
// associated data or a changed byte).
const base::Error& ErrAuthFailed();  // "cipher: message authentication failed"

// One key's sealer and opener. The key schedule is done once, when it is
// made; each message then only sets its nonce, so a caller that seals many
// messages under one key keeps one. Not safe for use from several tasks at once.
class Aes256Gcm {
 public:
  explicit Aes256Gcm(std::span<const uint8_t, kGcmKeySize> key);
  // "an AES-256 key has 32 bytes, not %d" for another length.
  static base::Result<Aes256Gcm> New(std::span<const uint8_t> key);
  Aes256Gcm(Aes256Gcm&&) noexcept = default;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept = default;

  // The plaintext parts, one after another, sealed into out, which holds
  // exactly their length and the tag. The parts never meet in a buffer of
  // their own.
  void SealInto(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const uint8_t> aad,
                std::initializer_list<std::span<const uint8_t>> plaintext, std::span<uint8_t> out);
  // Opens sealed (ciphertext then tag) in place: on success its first
  // sealed.size() - 16 bytes are the plaintext; on failure they are wiped,
  // so nothing of a message that fails to verify comes out.
  base::Status OpenInPlace(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const uint8_t> aad,
                           std::span<uint8_t> sealed);

  // The same into new buffers, for nonces of any length: one that is not 12
  // bytes, or a sealed message shorter than its tag, fails as such.
  base::Result<base::Bytes> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                 std::span<const uint8_t> aad = {});
  base::Result<base::Bytes> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> aad = {});

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* p) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace quillmere::crypto

// The per-message calls are inline, so that sealing a record costs what the
// bare EVP calls cost.
#include "core/crypto/internal/gcm_inline.h"
