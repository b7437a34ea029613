#pragma once
// Sealed records: one kind byte and a payload under AES-256-GCM, with the
// record's number in its direction as the nonce. A link holds one Record per
// direction; the receiving counter moves on even when opening fails, so a
// dropped, repeated or reordered record breaks every later one.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/gcm.h"
#include "net/wire/key.h"

namespace quillmere::wire {

inline constexpr size_t kTagSize = crypto::kGcmTagSize;
// A sealed record is this much longer than its payload.
inline constexpr size_t kRecordOverhead = 1 + kTagSize;

// Compared by identity: a tag that did not verify, or a record too short to hold one.
using crypto::ErrAuthFailed;  // "cipher: message authentication failed"
const base::Error& ErrEmptyRecord();  // "empty record"

// Bytes whose growth is not zero-filled first: a sealed record is written
// once, by the cipher, and a pass of zeros over it would cost a tenth of
// the sealing at large sizes.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using SealedBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// An opened record: the frame's own buffer, decrypted in place and cut to
// the plaintext (the kind byte, then the payload).
struct Opened {
  uint8_t kind = 0;
  base::Bytes plaintext;
  std::span<const uint8_t> payload() const {
    return plaintext.empty() ? std::span<const uint8_t>() : std::span(plaintext).subspan(1);
  }
};

// One direction's sealer or opener. Not safe for use from several tasks at once.
class Record {
 public:
  explicit Record(std::span<const uint8_t, 32> key) : aead_(key) {}
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;

  // Seals a record laid out in its buffer: the kind byte, the payload, then
  // kTagSize bytes of room, which take the tag. Nothing is allocated.
  void SealInPlace(std::span<uint8_t> record);
  // The same into a new buffer: ciphertext, then the tag.
  SealedBytes Seal(uint8_t kind, std::span<const uint8_t> payload);
  // Takes the frame and opens it in place; pass a frame with std::move to
  // spare a copy. Nothing of a record that fails to verify comes out.
  base::Result<Opened> Open(base::Bytes sealed);
  base::Result<Opened> Open(std::span<const uint8_t> sealed) {
    return Open(base::Bytes(sealed.begin(), sealed.end()));
  }

  uint64_t counter() const { return counter_; }

 private:
  void NextNonce();

  crypto::Aes256Gcm aead_;
  uint64_t counter_ = 0;
  uint8_t nonce_[crypto::kGcmNonceSize] = {};
};

inline Record NewRecord(std::span<const uint8_t, 32> key) { return Record(key); }

}  // namespace quillmere::wire
