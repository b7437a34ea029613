#include "core/crypto/internal/openssl.h"

#include <openssl/err.h>

#include <string>

namespace quillmere::crypto::internal {

base::Error OpenSslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown failure";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return base::Error(std::string(op) + ": " + text);
}

}  // namespace quillmere::crypto::internal
