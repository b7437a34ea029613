#include <unistd.h>

#include "host/setuphost/pid.h"

namespace quillmere::host::setuphost {

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace quillmere::host::setuphost
