#pragma once
// What the centre's session, receiving and sending parts share.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/shown/shown.h"

namespace quillmere::files::internal {

using Clock = std::chrono::steady_clock;

// The largest file either way.
constexpr uint64_t kMaxSize = 4294967296ull;  // 4 GiB

// A name or type from the phone as the log shows it.
inline std::string Shown(std::string_view text) { return shown::Line(text, 200); }

inline void CloseFile(std::FILE*& f) {
  if (f != nullptr) std::fclose(f);
  f = nullptr;
}

}  // namespace quillmere::files::internal
