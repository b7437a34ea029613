#include <unistd.h>

#include "setuphost/pid.h"

namespace quillmere::setuphost {

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace quillmere::setuphost
