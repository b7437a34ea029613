// Fuzz target for the JSON line skimmer: any bytes must skim without a crash,
// an overread or unbounded recursion, and a message view must lie inside the line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/activity/skim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::agents::activity;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const SkimmedLine s = SkimLine(line);
  if (!s.message.empty() && (s.message.data() < line.data() || s.message.data() + s.message.size() > line.data() + line.size())) {
    std::abort();
  }
  (void)SkimUser(s.message);
  (void)SkimUser(line);
  for (Pos p = 0; p < static_cast<Pos>(size) && p < 64; ++p) {
    const Pos end = skim::SkipValue(line, p);
    if (end > static_cast<Pos>(size)) std::abort();
    (void)skim::StringAt(line, p);
  }
  return 0;
}
