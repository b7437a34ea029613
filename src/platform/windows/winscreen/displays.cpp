#include "platform/windows/winscreen/displays.h"

#include <algorithm>
#include <cmath>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/crypto/hash.h"

namespace quillmere::winscreen {
namespace {

crypto::Digest256 IdentityDigest(const Monitor& m) {
  static constexpr std::string_view kLabel("quillmere-windows-display\0", 26);
  return crypto::Sha256({base::AsBytes(kLabel), base::AsBytes(m.Identity())});
}

int RoundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

std::string Monitor::Uuid() const {
  const crypto::Digest256 d = IdentityDigest(*this);
  std::string hex;
  static const char* digits = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += digits[d[i] >> 4];
    hex += digits[d[i] & 15];
  }
  return hex;
}

uint32_t Monitor::Id() const {
  const crypto::Digest256 d = IdentityDigest(*this);
  const uint32_t v = (uint32_t(d[16]) << 24) | (uint32_t(d[17]) << 16) | (uint32_t(d[18]) << 8) | uint32_t(d[19]);
  return (v & 0x7FFFFFFFu) | 1u;
}

bool SameShown(const Monitor& a, const Monitor& b) {
  return a.Identity() == b.Identity() && a.device == b.device && a.x == b.x && a.y == b.y && a.w == b.w &&
         a.h == b.h && a.dpi == b.dpi && a.turned == b.turned;
}

bool SameSet(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameShown(a[i], b[i]) || a[i].primary != b[i].primary || a[i].name != b[i].name) return false;
  }
  return true;
}

std::vector<host::screen::Display> Listed(const std::vector<Monitor>& monitors) {
  std::vector<Monitor> sorted = monitors;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Monitor& a, const Monitor& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  std::vector<host::screen::Display> out;
  int n = 0;
  for (const Monitor& m : sorted) {
    ++n;
    const double s = m.Scale();
    host::screen::Display d;
    d.id = m.Id();
    d.uuid = m.Uuid();
    d.name = m.name.empty() ? base::Sprintf("Display %d", n) : m.name;
    d.x = RoundHalfAway(m.x / s);
    d.y = RoundHalfAway(m.y / s);
    d.w = RoundHalfAway(m.w / s);
    d.h = RoundHalfAway(m.h / s);
    d.pixels_wide = m.w & ~1;
    d.pixels_high = m.h & ~1;
    d.main = m.primary;
    d.builtin = m.builtin;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Monitor> Pick(const std::vector<Monitor>& monitors, std::string_view uuid, uint32_t id) {
  if (monitors.empty()) return std::nullopt;
  for (const Monitor& m : monitors) {
    if (!uuid.empty() ? m.Uuid() == uuid : (id != 0 && m.Id() == id)) return m;
  }
  for (const Monitor& m : monitors) {
    if (m.primary) return m;
  }
  return monitors.front();
}

host::screen::Pixels PictureSize(int w, int h, int first_cap, int second_cap, bool smooth) {
  const int64_t cap = second_cap > 0 && (first_cap <= 0 || second_cap < first_cap) ? second_cap : first_cap;
  if (cap <= 0 || cap >= int64_t(w) * h) return {w, h};
  if (smooth) {
    const double f = std::sqrt(double(cap) / (double(w) * double(h)));
    const int sw = std::max(16, static_cast<int>(w * f) & ~1);
    const int sh = std::max(16, static_cast<int>(h * f) & ~1);
    return {sw, sh};
  }
  int64_t d = 1;
  for (;;) {
    if (int64_t(w / d) * (h / d) <= cap) break;
    if (std::min(w, h) / (2 * d) < 360) break;
    d *= 2;
  }
  return {static_cast<int>(w / d) & ~1, static_cast<int>(h / d) & ~1};
}

std::string Utf16At(std::span<const uint8_t> buffer, size_t offset, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units && offset + 2 * i + 1 < buffer.size(); ++i) {
    const char16_t u = char16_t(buffer[offset + 2 * i] | (buffer[offset + 2 * i + 1] << 8));
    if (u == 0) break;
    text += u;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t r = text[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r < 0xE000) {
      r = 0xFFFD;
    }
    out += base::EncodeRune(r);
  }
  return out;
}

}  // namespace quillmere::winscreen
