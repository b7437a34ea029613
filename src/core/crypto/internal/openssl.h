#pragma once
// What the component's files share about OpenSSL itself.

#include <string_view>

#include "core/base/error.h"

namespace quillmere::crypto::internal {

// "op: reason" with the reason OpenSSL queued for this thread (the queue is emptied).
base::Error OpenSslError(std::string_view op);

}  // namespace quillmere::crypto::internal
