#include "wire/record.h"

namespace quillmere::wire {

const base::Error& ErrEmptyRecord() {
  static const base::Error e = base::Error::Sentinel("empty record");
  return e;
}

void Record::NextNonce() {
  base::PutU64(nonce_ + 4, counter_);
  ++counter_;
}

SealedBytes Record::Seal(uint8_t kind, std::span<const uint8_t> payload) {
  NextNonce();
  SealedBytes out(1 + payload.size() + kTagSize);
  // The kind byte and the payload go through the cipher as two pieces, so
  // the plaintext is never assembled in a buffer of its own.
  aead_.SealInto(nonce_, {}, {std::span(&kind, 1), payload}, out);
  return out;
}

base::Result<Opened> Record::Open(base::Bytes sealed) {
  NextNonce();
  if (sealed.size() < kTagSize) return base::Fail(ErrAuthFailed());
  if (auto st = aead_.OpenInPlace(nonce_, {}, sealed); !st) return base::Fail(st.error());
  const size_t body = sealed.size() - kTagSize;
  if (body == 0) return base::Fail(ErrEmptyRecord());
  sealed.resize(body);
  Opened o;
  o.kind = sealed[0];
  o.plaintext = std::move(sealed);
  return o;
}

}  // namespace quillmere::wire
