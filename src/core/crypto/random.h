#pragma once
// The one replaceable source of fresh secrets: the link's ephemeral keys,
// nonces and CPace scalars all come from here, so a test can make a
// handshake repeatable.

#include <cstdint>
#include <functional>
#include <span>

namespace quillmere::crypto {

using RandomSource = std::function<void(std::span<uint8_t>)>;

// Fills out from the current source (base::SecureRandom unless replaced).
void Random(std::span<uint8_t> out);

// Replaces the source for the whole process and returns the previous one; an
// empty function restores base::SecureRandom. For tests and benchmarks only.
RandomSource SetRandomSource(RandomSource source);

}  // namespace quillmere::crypto
