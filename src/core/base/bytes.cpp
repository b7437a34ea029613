#include "core/base/bytes.h"

namespace quillmere::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* Alphabet(Base64 kind) {
  return kind == Base64::kStd || kind == Base64::kStdRaw
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

bool Padded(Base64 kind) { return kind == Base64::kStd || kind == Base64::kUrl; }

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data, Base64 kind) {
  const char* a = Alphabet(kind);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (Padded(kind)) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64 kind) {
  int value[256];
  for (int& v : value) v = -1;
  const char* a = Alphabet(kind);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(a[i])] = i;
  size_t len = text.size();
  if (Padded(kind)) {
    if (len % 4 != 0) return Fail("illegal base64 data: bad length");
    while (len > 0 && text.size() - len < 2 && text[len - 1] == '=') --len;
  }
  if (len % 4 == 1) return Fail("illegal base64 data: bad length");
  Bytes out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(i)));
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // Leftover bits must be zero so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}

Bytes SecureRandomBytes(size_t n) {
  Bytes out(n);
  SecureRandom(out);
  return out;
}

}  // namespace quillmere::base
