/*
 * Packs and unpacks the bodies of the file-transfer messages, sorts MIME types into kinds and
 * paces bytes. Writers and readers share fixed offsets, so moving a field on one side needs the
 * same move on the other. A reader checks the length before it touches a byte and answers nothing
 * for a short body. Pacer alone keeps state between calls.
 */
#include "features/files/messages.h"

#include <algorithm>

namespace quillmere::files {

base::Bytes Offer::Encode() const {
  const size_t n = std::min<size_t>(name.size(), 1024);
  // 23 fixed bytes, then the name, then the MIME, which has no length of its own: it runs to the
  // end of the body.
  base::Bytes b(23 + n + mime.size());
  base::PutU32(&b[0], id);
  base::PutU64(&b[4], size);
  b[12] = kind;
  base::PutU32(&b[13], batch);
  base::PutU16(&b[17], index);
  base::PutU16(&b[19], count);
  base::PutU16(&b[21], uint16_t(n));
  std::copy_n(name.data(), n, b.begin() + 23);
  std::copy(mime.begin(), mime.end(), b.begin() + 23 + long(n));
  return b;
}

std::optional<Offer> ParseOffer(std::span<const uint8_t> body) {
  if (body.size() < 23) return std::nullopt;
  const size_t n = base::GetU16(&body[21]);
  // n is read from 16 bits, at most 65,535, so 23 + n can't overflow.
  if (body.size() < 23 + n) return std::nullopt;
  Offer o;
  o.id = base::GetU32(&body[0]);
  o.size = base::GetU64(&body[4]);
  o.kind = body[12];
  o.batch = base::GetU32(&body[13]);
  o.index = base::GetU16(&body[17]);
  o.count = base::GetU16(&body[19]);
  o.name = std::string(base::AsText(body.subspan(23, n)));
  auto mime = body.subspan(23 + n);
  o.mime = std::string(base::AsText(mime.first(std::min<size_t>(mime.size(), 255))));
  return o;
}

std::optional<IdValue> ReadIdOffset(std::span<const uint8_t> body) {
  if (body.size() < 12) return std::nullopt;
  return IdValue{base::GetU32(&body[0]), base::GetU64(&body[4])};
}

std::optional<IdByte> ReadIdByte(std::span<const uint8_t> body) {
  if (body.size() < 5) return std::nullopt;
  return IdByte{base::GetU32(&body[0]), body[4]};
}

base::Bytes IdOffset(uint32_t id, uint64_t value) {
  base::Bytes b(12);
  base::PutU32(&b[0], id);
  base::PutU64(&b[4], value);
  return b;
}

base::Bytes IdByteBody(uint32_t id, uint8_t value, std::string_view rest) {
  base::Bytes b(5 + rest.size());
  base::PutU32(&b[0], id);
  b[4] = value;
  std::copy(rest.begin(), rest.end(), b.begin() + 5);
  return b;
}

uint8_t KindOf(std::string_view mime) {
  if (mime.size() < 6) return kKindOther;
  std::string head(mime.substr(0, 6));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (head == "image/") return kKindImage;
  if (head == "video/") return kKindVideo;
  if (head == "audio/") return kKindAudio;
  return kKindOther;
}

bool Pacer::Take(int64_t n, double rate, double burst, Clock::time_point now) {
  if (rate <= 0) return true;
  if (!last_) {
    tokens_ = burst;
  } else if (now > *last_) {
    tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - *last_).count());
  }
  // Set on a refusal too: the refill is already in tokens_, and an older time would count it
  // twice.
  last_ = now;
  // A refill stops at burst, so an n above a steady burst is refused however long the caller
  // waits.
  if (tokens_ < double(n)) return false;
  tokens_ -= double(n);
  return true;
}

}  // namespace quillmere::files
