#pragma once
// Sealed records: one kind byte and a payload under AES-256-GCM, with the
// record's number in its direction as the nonce. A link holds one Record per
// direction; the receiving counter moves on even when opening fails, so a
// dropped, repeated or reordered record breaks every later one.

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/crypto.h"
#include "wire/key.h"

namespace quillmere::wire {

inline constexpr size_t kTagSize = 16;
// A sealed record is this much longer than its payload.
inline constexpr size_t kRecordOverhead = 1 + kTagSize;

// Compared by identity: a tag that did not verify.
const base::Error& ErrAuthFailed();  // "cipher: message authentication failed"
const base::Error& ErrEmptyRecord();  // "empty record"

struct Opened {
  uint8_t kind = 0;
  base::Bytes payload;
};

// One direction's sealer or opener. Not safe for use from several tasks at once.
class Record {
 public:
  explicit Record(std::span<const uint8_t, 32> key);
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;

  // The kind byte and the payload sealed into one new buffer: ciphertext, then the tag.
  base::Bytes Seal(uint8_t kind, std::span<const uint8_t> payload);
  base::Result<Opened> Open(std::span<const uint8_t> sealed);

  uint64_t counter() const { return counter_; }

 private:
  void NextNonce();

  crypto::CipherCtx aead_;
  uint64_t counter_ = 0;
  uint8_t nonce_[12] = {};
};

inline Record NewRecord(std::span<const uint8_t, 32> key) { return Record(key); }

}  // namespace quillmere::wire
