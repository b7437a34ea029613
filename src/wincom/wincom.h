#pragma once
// COM calls for the Windows parts: methods by their slot in an object's
// table, failing HRESULTs as errors that keep the code, GUID literals, and
// objects made in-process.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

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

#ifdef _WIN32
#include <objbase.h>

#include "base/log.h"

namespace quillmere::wincom {

inline GUID ToGUID(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

// Calls function number slot of the object's table with the object first.
template <class R = HRESULT, class... Args>
R Call(void* object, unsigned slot, Args... args) {
  if (slot >= 64) base::Fatal("wincom: a call past the 64th slot");
  using Fn = R(STDMETHODCALLTYPE*)(void*, Args...);
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slot])(object, args...);
}

// Release, when there is an object.
inline void Free(void* object) {
  if (object != nullptr) (void)Call<ULONG>(object, 2);
}

// CoCreateInstance of the class, in-process.
base::Result<void*> Create(const Guid& cls, const Guid& iface);

}  // namespace quillmere::wincom
#endif
