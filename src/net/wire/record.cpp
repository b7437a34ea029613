#include "net/wire/record.h"

#include <cstdlib>
#include <cstring>

namespace quillmere::wire {

const base::Error& ErrEmptyRecord() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("empty record"));
  return e;
}

void Record::NextNonce() {
  base::PutU64(nonce_ + 4, counter_);
  ++counter_;
}

void Record::SealInPlace(std::span<uint8_t> record) {
  // A buffer with no room for the kind and the tag is a fault of the calling code.
  if (record.size() < 1 + kTagSize) std::abort();
  NextNonce();
  // One pass of the cipher over the kind and the payload together, which
  // costs less at small sizes than two passes over pieces apart.
  aead_.SealInto(nonce_, {}, {record.first(record.size() - kTagSize)}, record);
}

SealedBytes Record::Seal(uint8_t kind, std::span<const uint8_t> payload) {
  SealedBytes out(1 + payload.size() + kTagSize);
  out[0] = kind;
  if (!payload.empty()) std::memcpy(out.data() + 1, payload.data(), payload.size());
  SealInPlace(out);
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
