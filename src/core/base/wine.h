#pragma once
// Whether this Windows program runs under wine, which lacks some of the
// system's facilities: tests that meet one report themselves skipped.

namespace quillmere::base {

// Always false on Linux.
bool UnderWine();

}  // namespace quillmere::base
