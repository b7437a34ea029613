#include <windows.h>

#include "setuphost/pid.h"

namespace quillmere::setuphost {

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace quillmere::setuphost
