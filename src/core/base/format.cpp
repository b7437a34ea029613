/*
 * Writes and reads the text forms of durations, times, strings and numbers, and holds the
 * printf-like engine behind Sprintf. FormatArgs walks the format string, gathers flags, width and
 * precision into a Spec, and takes arguments from left to right. Render picks the text by the
 * argument's kind first and the verb second, calling Quote, FormatDuration or the number helpers,
 * and Pad then fills it out to its width. The functions share no mutable state, and the two
 * parsers return failures that quote the input.
 */
#include "core/base/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <utf8proc.h>

#include "core/base/clock.h"
#include "core/base/utf8.h"

namespace quillmere::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ".12345" of v / 10^prec with trailing zeros dropped ("" for none).
std::string Fraction(uint64_t frac, int prec) {
  // Digits are filled in from the right, so leading zeros survive: 5 with prec 3 gives ".005",
  // while 500 gives ".5".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

uint64_t Pow10(int n) {
  uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose positive counterpart
  // does not fit the signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, with the remainder as its fraction: 1500 has prec 3,
  // so 1500 / 1000 is 1 and 500 becomes ".5", giving "1.5µs".
  if (u < 1'000'000'000ULL) {
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = std::to_string(u / Pow10(prec)) + Fraction(u % Pow10(prec), prec) + unit;
  } else {
    // The text grows from right to left. Minutes appear once there is at least one, then hours
    // likewise, so zero parts after the first stay: "24h0m0s".
    std::string secs = Fraction(u % 1'000'000'000ULL, 9) + "s";
    u /= 1'000'000'000ULL;
    out = std::to_string(u % 60) + secs;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up pairs of number and unit until the text is used up. Units may come in any order and
// repeat, so "1m1m" is two minutes. The sign applies to the whole sum.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest int64_t. Sums may reach it because it is the size of the
  // most negative duration; with a positive sign it is turned down after the loop.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool digits = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[0] - '0');
      s.remove_prefix(1);
      digits = true;
    }
    if (overflow) return invalid();
    // The fraction is held as frac / scale: ".5h" gives 5 and 10, and 5 * 3.6e12 / 10 is 1.8e12
    // ns, thirty minutes.
    uint64_t frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < Pow10(18)) {  // digits past 18 cannot change a nanosecond count
          frac = frac * 10 + uint64_t(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        digits = true;
      }
    }
    if (!digits) return invalid();
    // A unit runs up to the next digit or dot, so blanks belong to it: "5 m" has the unit " m",
    // which is unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t per;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") per = 1'000;
    else if (unit == "ms") per = 1'000'000;
    else if (unit == "s") per = 1'000'000'000ULL;
    else if (unit == "m") per = 60'000'000'000ULL;
    else if (unit == "h") per = 3'600'000'000'000ULL;
    else return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (total == kMax && !neg) return invalid();
  const int64_t n = total == kMax ? std::numeric_limits<int64_t>::min()
                                  : static_cast<int64_t>(total);
  return Duration(neg && total != kMax ? -n : n);
}

std::string FormatRFC3339(Time t, bool utc) {
  // Floor, unlike truncation, keeps the fraction from going negative before 1970: half a second
  // before the epoch is second -1 plus 500,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int offset = utc ? 0 : UtcOffsetSeconds(secs.time_since_epoch().count());
  const auto local = secs + std::chrono::seconds(offset);
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(local - days);
  const auto nanos = static_cast<uint64_t>((t - secs).count());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out = buf + Fraction(nanos, 9);
  if (offset == 0) return out + "Z";
  // The sign is printed apart, so hours and minutes come from the absolute offset: -16200 gives 4
  // and 30, "-04:30".
  const int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail("parsing time " + Quote(text) + " as RFC 3339"); };
  // Reads exactly len digits at a fixed position, and returns false when they would pass the end,
  // so it can be called before the text's length is known.
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The order matters: || stops at the first failure, so the size test guards the indexes after
  // it, and 20 characters also cover text[19] below.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || text[10] != 'T' || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
      text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t at = 19;
  int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    int count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count, ++at;
    }
    if (count == 0 || count > 9) return bad();
    // Scales the digits read to nanoseconds: "12" is 12 with count 2, and seven more factors of
    // ten make 120,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh, om;
    if (!num(at + 1, 2, oh) || !num(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const auto day = std::chrono::sys_days(ymd);
  // The offset is how far local time is ahead of UTC, so it is subtracted: 23:13:20+01:00 is
  // 22:13:20Z.
  return Time(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) -
         std::chrono::seconds(offset) + Duration(nanos);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto [r, width] = DecodeRune(text.substr(i));
    // A negative rune marks bytes that do not decode. One byte is written as hex and decoding
    // resumes at the next, so valid text after it is kept.
    if (r < 0) {
      out += "\\x";
      out += kHex[uint8_t(text[i]) >> 4];
      out += kHex[uint8_t(text[i]) & 15];
      i += 1;
      continue;
    }
    const auto c = static_cast<char32_t>(r);
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(c)) {
          out.append(text.substr(i, width));
        } else if (c < ' ' || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, c < 0x10000 ? "\\u%04x" : "\\U%08x", unsigned(c));
          out += buf;
        }
    }
    i += width;
  }
  return out + "\"";
}

std::string FormatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. This
  // first pass also supplies the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  const size_t e = s.find('e');
  const char* from = s.data() + e + 1;
  if (*from == '+') ++from;  // from_chars reads no plus sign
  std::from_chars(from, s.data() + s.size(), exp);
  // Exponents from -4 to 5 are written plainly: 123456 has 5 and stays, 1234567 has 6 and becomes
  // "1.234567e+06".
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, which s still views, so s must not be read from here on.
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr - buf);
}

namespace {

// One parsed conversion. A width or precision of -1 means none was given, which is not the same as
// 0: "%.0s" asks for zero runes, "%s" for the whole string.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Width is compared with RuneCount, not with the length in bytes, and a body that is too long is
// kept whole.
void Pad(std::string& out, const Spec& sp, std::string body) {
  const size_t len = RuneCount(body);
  if (sp.width < 0 || len >= size_t(sp.width)) {
    out += body;
    return;
  }
  const size_t fill = size_t(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && sp.verb != 's' && sp.verb != 'q' && sp.verb != 'v') {
    // Zeros go between the sign and the digits: -42 at width 5 has a fill of 2 and becomes
    // "-0042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Digits come from the magnitude and the sign is put in front, so -255 under %x is "-ff".
// Durations under %d also come here and print as a count of nanoseconds.
std::string Integer(const FmtArg& a, const Spec& sp) {
  const bool neg = a.kind() != FmtArg::Kind::kUint && a.i() < 0;
  uint64_t u = a.kind() == FmtArg::Kind::kUint ? a.u()
               : neg ? uint64_t(0) - static_cast<uint64_t>(a.i())
                     : static_cast<uint64_t>(a.i());
  std::string digits;
  const int base = (sp.verb == 'x' || sp.verb == 'X') ? 16 : sp.verb == 'o' ? 8 : sp.verb == 'b' ? 2 : 10;
  // The body runs at least once, so zero still gets its digit.
  do {
    const char* set = sp.verb == 'X' ? "0123456789ABCDEF" : kHex;
    digits.insert(digits.begin(), set[u % base]);
    u /= base;
  } while (u > 0);
  if (sp.prec >= 0 && digits.size() < size_t(sp.prec)) digits.insert(0, size_t(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, sp.verb == 'X' ? "0X" : "0x");
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string Float(double v, const Spec& sp) {
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.prec < 0)) {
    std::string s = FormatShortest(v);
    if (sp.plus && v >= 0) s = "+" + s;
    return s;
  }
  // Width and the '0' flag are left out of the rebuilt format because Pad applies them to the
  // result.
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += sp.verb == 'F' ? 'f' : sp.verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

std::string Hex(std::string_view s, bool upper) {
  std::string out;
  const char* set = upper ? "0123456789ABCDEF" : kHex;
  // As unsigned char, bytes from 0x80 up cannot turn into negative indexes.
  for (unsigned char c : s) {
    out += set[c >> 4];
    out += set[c & 15];
  }
  return out;
}

// The kind decides first and the verb only refines it: a string under %d still prints as itself,
// and a truth value prints as true or false under any verb.
std::string Render(const FmtArg& a, const Spec& sp) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::kString:
    case K::kError: {
      std::string_view s = a.str();
      if (sp.verb == 'q') return Quote(s);
      if (sp.verb == 'x' || sp.verb == 'X') return Hex(s, sp.verb == 'X');
      if (sp.prec >= 0) return std::string(TruncateRunes(s, size_t(sp.prec)));
      return std::string(s);
    }
    case K::kBool:
      return a.i() ? "true" : "false";
    case K::kInt:
    case K::kUint:
      if (sp.verb == 'c' || sp.verb == 'q') {
        std::string r = EncodeRune(static_cast<char32_t>(a.i()));
        return sp.verb == 'q' ? "'" + r + "'" : r;
      }
      if (sp.verb == 'f' || sp.verb == 'g' || sp.verb == 'e') {
        return Float(a.kind() == K::kUint ? double(a.u()) : double(a.i()), sp);
      }
      return Integer(a, sp);
    case K::kFloat:
      return Float(a.f(), sp);
    case K::kDuration:
      if (sp.verb == 'd') return Integer(a, sp);
      if (sp.verb == 'q') return Quote(FormatDuration(Duration(a.i())));
      return FormatDuration(Duration(a.i()));
  }
  return {};
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec sp;
    ++i;
    // A leading '0' is taken here as a flag, so "%08x" means zero fill and width 8. The first
    // other digit ends the loop and starts the width.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    // Reads a run of digits or, for '*', the next argument, and leaves the target as it was when
    // neither is there. A '*' moves next on, so "%*d" uses two arguments, the width first.
    auto number = [&](int& into) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size()) into = static_cast<int>(args[next++].i());
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = (into < 0 ? 0 : into) * 10 + (format[i] - '0');
        ++i;
      }
    };
    number(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    // The text ended inside a conversion: "100%" prints as "100%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Since %w becomes %v before the check below, a missing argument for it is reported as
    // "%!v(MISSING)".
    if (sp.verb == 'w') sp.verb = 'v';
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    Pad(out, sp, Render(args[next++], sp));
  }
  return out;
}

}  // namespace quillmere::base
