#pragma once
// COM calls for the Windows parts (Windows builds only): methods by their
// slot in an object's table, and objects made in-process.

#include <objbase.h>

#include "core/base/log.h"
#include "platform/windows/wincom/wincom.h"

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
