#include "direct/udp_socket.h"

#include "base/format.h"

namespace quillmere::direct {

Endpoint Endpoint::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Endpoint e;
  e.ip[10] = e.ip[11] = 0xff;
  e.ip[12] = a;
  e.ip[13] = b;
  e.ip[14] = c;
  e.ip[15] = d;
  e.port = port;
  return e;
}

bool Endpoint::IsV4() const {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string Endpoint::AddressText() const {
  if (IsV4()) return base::Sprintf("%d.%d.%d.%d", int(ip[12]), int(ip[13]), int(ip[14]), int(ip[15]));
  // RFC 5952: the longest run (at least two) of zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", unsigned(g[i]));
  }
  return out;
}

std::string Endpoint::String() const {
  if (IsV4()) return base::Sprintf("%s:%d", AddressText(), int(port));
  return base::Sprintf("[%s]:%d", AddressText(), int(port));
}

}  // namespace quillmere::direct
