/*
 * Turns Windows result codes into errors with readable text, and GUID text into its binary fields.
 * TryParseGuid reports bad text as an error, while ParseGuid, built on it, ends the program.
 */
#include "platform/windows/wincom/wincom.h"

#include <cstdio>

#include "core/base/log.h"

namespace quillmere::wincom {

std::string HResultText(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

base::Status Failed(uint64_t result, std::string_view what) {
  // Only the low 32 bits count, and their sign bit marks failure: 0x80004005 turns negative and
  // fails, while 1 passes as success.
  const auto low = int32_t(uint32_t(result));
  if (low >= 0) return base::Ok();
  const uint32_t code = uint32_t(low);
  return base::Fail(base::Error(std::string(what) + ": " + HResultText(code)).WithDetail(std::make_shared<HResult>(code)));
}

base::Result<Guid> TryParseGuid(std::string_view t) {
  // 8-4-4-4-12 hexadecimal digits.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return base::Fail("not a GUID of the 8-4-4-4-12 form");
  }
  auto hex = [&](size_t at, size_t n, uint64_t& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      const char c = t[i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      // Each digit shifts the value by four bits: "1F" gives 1, then 31.
      out = out << 4 | uint64_t(v);
    }
    return true;
  };
  Guid g;
  uint64_t v = 0;
  if (!hex(0, 8, v)) return base::Fail("a character that is not a hexadecimal digit");
  g.data1 = uint32_t(v);
  if (!hex(9, 4, v)) return base::Fail("a character that is not a hexadecimal digit");
  g.data2 = uint16_t(v);
  if (!hex(14, 4, v)) return base::Fail("a character that is not a hexadecimal digit");
  g.data3 = uint16_t(v);
  for (int i = 0; i < 8; ++i) {
    // The first two bytes are read at 19 and 21, the other six from 24 on, which steps over the
    // dash at 23.
    const size_t at = i < 2 ? 19 + 2 * size_t(i) : 24 + 2 * size_t(i - 2);
    if (!hex(at, 2, v)) return base::Fail("a character that is not a hexadecimal digit");
    g.data4[i] = uint8_t(v);
  }
  return g;
}

Guid ParseGuid(std::string_view text) {
  auto g = TryParseGuid(text);
  if (!g) base::Fatal(std::string(text) + ": " + g.error().message());
  return *g;
}

}  // namespace quillmere::wincom
