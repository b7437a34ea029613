#pragma once
// The computer's sound as the phones hear it: 48 kHz stereo signed 16-bit
// little-endian samples in chunks of 20 ms, each with the time it was
// captured. A recorder, whatever the platform, is a start function given the
// receiver of the chunks: it returns the function that stops it, or why it
// cannot record.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::sound {

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr size_t kChunkBytes = 3840;  // 960 frames, 20 ms
// Samples within this much of zero count as silence.
inline constexpr int kQuiet = 3;

// Called with each chunk that is not silent, on the recorder's own task.
using Deliver = std::function<void(std::span<const uint8_t> chunk, base::Clock::time_point at)>;
// Stops the recording; returns at once; later calls do nothing.
using Stop = std::function<void()>;
using Recorder = std::function<base::Result<Stop>(Deliver)>;

// Whether every 16-bit sample of the chunk lies within ±kQuiet.
bool Silent(std::span<const uint8_t> chunk);

}  // namespace quillmere::sound
