#include "net/direct/description.h"

#include <cmath>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::direct {

std::string Candidate::String() const { return addr.String() + " " + kind; }

std::string Description::Marshal() const {
  base::Json c = base::Json::array();
  for (const auto& cand : cands) {
    base::Json o = base::Json::object();
    o["a"] = cand.addr.AddressText();
    o["p"] = cand.addr.port;
    o["t"] = cand.kind;
    c.push_back(std::move(o));
  }
  base::Json d = base::Json::object();
  d["v"] = 1;
  d["fp"] = base::HexEncode(fp);
  d["c"] = std::move(c);
  d["nat"] = nat;
  return base::WriteJson(d);
}

std::string MarshalRefusal(std::string_view reason) {
  base::Json d = base::Json::object();
  d["no"] = std::string(reason);
  d["v"] = 1;
  return base::WriteJson(d);
}

namespace {

bool ParseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    out[part++] = uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  uint16_t groups[8] = {};
  int n = 0, gap = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      out.fill(0);
      return true;
    }
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    if (n >= 8) return false;
    // An IPv4 tail takes the last two groups.
    const size_t next_colon = s.find(':', i);
    const std::string_view rest = s.substr(i, next_colon == std::string_view::npos ? std::string_view::npos
                                                                                   : next_colon - i);
    if (next_colon == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (n > 6 || !ParseV4(rest, v4)) return false;
      groups[n++] = uint16_t(v4[0] << 8 | v4[1]);
      groups[n++] = uint16_t(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (rest.empty() || rest.size() > 4) return false;
    uint16_t v = 0;
    for (char c : rest) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = uint16_t(v << 4 | d);
    }
    groups[n++] = v;
    i += rest.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (gap < 0 && n != 8) return false;
  if (gap >= 0 && n > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    const int tail = n - gap;
    std::copy(groups, groups + gap, full);
    std::copy(groups + gap, groups + n, full + 8 - tail);
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = uint8_t(full[g] >> 8);
    out[2 * g + 1] = uint8_t(full[g]);
  }
  return true;
}

std::optional<uint16_t> ParsePort(const base::Json& p) {
  double v;
  if (p.is_number_unsigned()) {
    const uint64_t u = p.get<uint64_t>();
    if (u < 1 || u > 65535) return std::nullopt;
    return uint16_t(u);
  }
  if (p.is_number_integer()) {
    const int64_t i = p.get<int64_t>();
    if (i < 1 || i > 65535) return std::nullopt;
    return uint16_t(i);
  }
  if (!p.is_number_float()) return std::nullopt;
  v = p.get<double>();
  if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

const std::string* Text(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<Endpoint> ParseAddress(std::string_view text) {
  Endpoint e;
  uint8_t v4[4];
  if (ParseV4(text, v4)) return Endpoint::V4(v4[0], v4[1], v4[2], v4[3], 0);
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  if (!ParseV6(text, e.ip)) return std::nullopt;
  return e;
}

bool Reachable(const Endpoint& a) {
  const auto& ip = a.ip;
  if (a.IsV4()) {
    const uint8_t b0 = ip[12], b1 = ip[13];
    if (b0 == 0 && b1 == 0 && ip[14] == 0 && ip[15] == 0) return false;  // unspecified
    if (b0 == 127) return false;                                          // loopback
    if (b0 == 169 && b1 == 254) return false;                             // link-local
    if (b0 >= 224 && b0 <= 239) return false;                             // multicast
    if (b0 == 255 && b1 == 255 && ip[14] == 255 && ip[15] == 255) return false;
    return true;
  }
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && ip[i] == 0;
  if (zero && (ip[15] == 0 || ip[15] == 1)) return false;  // :: and ::1
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (ip[0] == 0xff) return false;                            // multicast
  return true;
}

base::Result<Description> ParseDescription(std::span<const uint8_t> text) {
  if (text.size() > kMaxDescription) return base::Failf("description of %d bytes", text.size());
  auto parsed = base::ParseJson(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!parsed) return base::Fail(base::Errorf("description: %w", parsed.error()));
  const base::Json& j = *parsed;
  int64_t v = 0;
  std::string fp, nat, no;
  const base::Json* cands = nullptr;
  auto type_error = [](const char* key, const char* want) {
    return base::Fail(base::Sprintf("description: %s isn't %s", key, want));
  };
  if (!j.is_null()) {
    if (!j.is_object()) return base::Fail("description: not an object");
    if (auto it = j.find("v"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return type_error("v", "an integer");
      v = it->get<int64_t>();
    }
    for (auto [key, out] : {std::pair{"fp", &fp}, {"nat", &nat}, {"no", &no}}) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return type_error(key, "a text");
        *out = it->get<std::string>();
      }
    }
    if (auto it = j.find("c"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return type_error("c", "an array");
      cands = &*it;
    }
  }
  if (!no.empty()) return base::Failf("the far side won't try (%s)", no);
  if (v != 1) return base::Failf("description version %d", v);
  bool fp_ok = fp.size() == 64;
  for (char c : fp) fp_ok = fp_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!fp_ok) return base::Fail("description: fp isn't 64 lowercase hex digits");

  Description d;
  const base::Bytes raw = *base::HexDecode(fp);
  std::copy(raw.begin(), raw.end(), d.fp.begin());
  if (cands) {
    for (const auto& el : *cands) {
      if (d.cands.size() == kMaxCandidates) break;
      if (!el.is_object()) continue;
      const std::string* a = Text(el, "a");
      const std::string* t = Text(el, "t");
      auto p = el.find("p");
      if (!a || !t || p == el.end() || (*t != "host" && *t != "srflx")) continue;
      const auto port = ParsePort(*p);
      auto addr = ParseAddress(*a);
      if (!port || !addr || !Reachable(*addr)) continue;
      addr->port = *port;
      bool seen = false;
      for (const auto& c : d.cands) seen = seen || c.addr == *addr;
      if (!seen) d.cands.push_back({*addr, *t});
    }
  }
  if (d.cands.empty()) return base::Fail("description has no usable candidate");
  if (nat == "easy" || nat == "hard") d.nat = nat;
  return d;
}

}  // namespace quillmere::direct
