#pragma once
// The guard socket is a local socket of the proc component.

#include "proc/local_socket.h"

namespace quillmere::guard {
namespace local = proc::local;
}  // namespace quillmere::guard
