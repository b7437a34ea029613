#pragma once
// COM for the Windows parts, its portable half: failing HRESULTs as errors
// that keep the code, and GUID literals. The calls are in com_windows.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::wincom {

// A failing HRESULT, kept with the error: its text is "0x%08X".
struct HResult : base::ErrorDetail {
  explicit HResult(uint32_t c) : code(c) {}
  uint32_t code;
};
std::string HResultText(uint32_t code);

// Nothing when the result's low 32 bits, read as signed, are 0 or more;
// otherwise "what: 0x%08X" with the code kept as an HResult.
base::Status Failed(uint64_t result, std::string_view what);

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
// A GUID written without braces ("BCDE0395-E52F-467C-8E3D-C4579291692E");
// only the program's own literals are parsed, so a malformed one stops the program.
Guid ParseGuid(std::string_view text);
// The same, reporting a malformed text instead.
base::Result<Guid> TryParseGuid(std::string_view text);

}  // namespace quillmere::wincom
