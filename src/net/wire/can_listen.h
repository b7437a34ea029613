#pragma once
// Whether a TCP port could be listened on now, asked before a process starts its threads.

#include <string_view>

#include "core/base/error.h"

namespace quillmere::wire {

// Whether ListenTcp could listen on address now ("host:port" with a numeric host, or ":port"), binding as it does and
// letting go at once. It starts no thread, so a process may ask before it readies its signals.
base::Status CanListenTcp(std::string_view address);

}  // namespace quillmere::wire
