/*
 * Makes an in-process COM object from portable GUIDs and gives its raw interface pointer, or the
 * failure as an error.
 */
#include "platform/windows/wincom/com_windows.h"

namespace quillmere::wincom {

base::Result<void*> Create(const Guid& cls, const Guid& iface) {
  const GUID c = ToGUID(cls), i = ToGUID(iface);
  void* object = nullptr;
  if (auto st = Failed(uint64_t(uint32_t(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, i, &object))), "CoCreateInstance");
      !st) {
    return base::Fail(st.error());
  }
  // The caller owns the one reference that comes with this pointer.
  return object;
}

}  // namespace quillmere::wincom
