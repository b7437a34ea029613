#pragma once
// The file-transfer messages: each is one record whose kind carries the
// message number (0x20 + n to the phone, 0x70 + n from it), so a body is the
// whole payload. Integers are unsigned and big-endian.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quillmere::files {

// Message numbers.
enum Msg : uint8_t {
  kOffer = 0,
  kAccept = 1,
  kReject = 2,
  kChunk = 3,
  kAck = 4,
  kDone = 5,
  kCancel = 6,
  kSaved = 7,
  kOpenUrl = 8,
  kSetClipboard = 9,
  kFilesHello = 10,
  kResult = 11,
};

// REJECT reasons.
inline constexpr uint8_t kTooBig = 1, kNoSpace = 2, kCantSave = 3, kDeclined = 4;
// CANCEL reasons.
inline constexpr uint8_t kCantRead = 1, kCantWrite = 2;
// SAVED status.
inline constexpr uint8_t kSavedOk = 0, kDamaged = 1, kNotSaved = 2;
// RESULT requests.
inline constexpr uint8_t kResultUrl = 1, kResultClipboard = 2;

// File kinds of an offer.
inline constexpr uint8_t kKindOther = 0, kKindImage = 1, kKindVideo = 2, kKindAudio = 3;

struct Offer {
  uint32_t id = 0;
  uint64_t size = 0;
  uint8_t kind = 0;
  uint32_t batch = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  std::string name;
  std::string mime;

  // The OFFER body; the name is cut to its first 1024 bytes.
  base::Bytes Encode() const;
};

// Nothing when the body is shorter than 23 bytes or than its name; the MIME
// keeps at most 255 bytes.
std::optional<Offer> ParseOffer(std::span<const uint8_t> body);

struct IdValue {
  uint32_t id;
  uint64_t value;
};
struct IdByte {
  uint32_t id;
  uint8_t value;
};
// ACCEPT, CHUNK and ACK: at least 12 bytes.
std::optional<IdValue> ReadIdOffset(std::span<const uint8_t> body);
// REJECT, CANCEL and SAVED: at least 5 bytes.
std::optional<IdByte> ReadIdByte(std::span<const uint8_t> body);

// Bodies the computer writes.
base::Bytes IdOffset(uint32_t id, uint64_t value);
base::Bytes IdByteBody(uint32_t id, uint8_t value, std::string_view rest = {});

// 1 image, 2 video, 3 audio, else 0.
uint8_t KindOf(std::string_view mime);

// A token bucket over bytes for pacing chunks.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether n bytes may go at now; a rate of 0 or less never holds back.
  bool Take(int64_t n, double rate, double burst, Clock::time_point now);

 private:
  double tokens_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace quillmere::files
