/*
 * Splits an Annex B byte stream into units and sorts them into a Frame's data and params. Assemble
 * does this for both codecs, writing each kept unit behind a four-byte start code. AnnexBStream
 * also carries params from one key frame to a later one that has none.
 */
#include "host/video/annexb.h"

namespace quillmere::host::video {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// A four-byte start code is matched from its second byte, so its first zero ends up on the unit
// before and is cut here.
std::span<const uint8_t> TrimZeros(std::span<const uint8_t> unit) {
  size_t n = unit.size();
  while (n > 0 && unit[n - 1] == 0) --n;
  return unit.first(n);
}

void Append(base::Bytes& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

enum class Goes { kData, kKey, kParams, kDrop };

// The type is the low five bits: 0x65 gives 5, a key frame, and 0x67 gives 7, a parameter set.
Goes H264Unit(uint8_t first) {
  switch (first & 0x1F) {
    case 5: return Goes::kKey;
    case 7: case 8: return Goes::kParams;
    case 6: case 9: return Goes::kDrop;
    default: return Goes::kData;
  }
}

Goes HevcUnit(uint8_t first) {
  switch ((first >> 1) & 0x3F) {
    case 19: case 20: case 21: return Goes::kKey;
    case 32: case 33: case 34: return Goes::kParams;
    case 35: case 39: case 40: return Goes::kDrop;
    default: return Goes::kData;
  }
}

std::optional<Frame> Assemble(std::span<const uint8_t> access_unit, bool hevc) {
  Frame frame;
  const size_t shortest = hevc ? 2 : 1;
  for (auto unit : SplitAnnexB(access_unit)) {
    if (unit.size() < shortest) continue;
    switch (hevc ? HevcUnit(unit[0]) : H264Unit(unit[0])) {
      case Goes::kKey: frame.key = true; Append(frame.data, unit); break;
      case Goes::kData: Append(frame.data, unit); break;
      case Goes::kParams: Append(frame.params, unit); break;
      case Goes::kDrop: break;
    }
  }
  // Params alone make no frame, so AnnexBStream doesn't remember them either.
  if (frame.data.empty()) return std::nullopt;
  frame.hevc = hevc;
  frame.at = base::Clock::now();
  return frame;
}

}  // namespace

// The spans point into stream, which must outlive them; bytes before the first start code are left
// out.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = stream.size();
  bool open = false;
  size_t s = 0;
  size_t i = 0;
  while (i + 3 <= n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (open) units.push_back(TrimZeros(stream.subspan(s, i - s)));
      open = true;
      s = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (open) units.push_back(TrimZeros(stream.subspan(s)));
  return units;
}

std::optional<Frame> FromAnnexB(std::span<const uint8_t> access_unit) { return Assemble(access_unit, false); }

std::optional<Frame> FromAnnexBHEVC(std::span<const uint8_t> access_unit) { return Assemble(access_unit, true); }

std::optional<Frame> AnnexBStream::Next(std::span<const uint8_t> access_unit) {
  auto frame = Assemble(access_unit, hevc_);
  // A key frame that brings its own params replaces the remembered ones; other frames pass
  // unchanged.
  if (frame && frame->key) {
    if (frame->params.empty()) {
      frame->params = params_;
    } else {
      params_ = frame->params;
    }
  }
  return frame;
}

}  // namespace quillmere::host::video
