#pragma once
// The device's mix format as the sound system describes it (a WAVEFORMATEX,
// or a WAVEFORMATEXTENSIBLE behind tag 0xFFFE), read from its bytes so the
// checks are the same on every platform.

#include <cstdint>
#include <span>
#include <string>

#include "core/base/error.h"

namespace quillmere::sound {

struct Format {
  int rate = 0;
  int channels = 0;
  int bits = 0;  // the container size of one sample
  bool is_float = false;
  bool operator==(const Format&) const = default;
};

// Reads the format block (its 18 fixed bytes and the extra bytes after
// them); a format the converter cannot read is an error with the text the
// person at the computer sees in the log.
base::Result<Format> ReadMixFormat(std::span<const uint8_t> block);

// A GUID of its 16 bytes (in memory order) in its braced text form.
std::string GuidText(std::span<const uint8_t, 16> guid);

}  // namespace quillmere::sound
