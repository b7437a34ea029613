#include <windows.h>

#include "host/setuphost/pid.h"

namespace quillmere::host::setuphost {

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace quillmere::host::setuphost
