#pragma once
// Text formats the system's messages are written in.
//
// Sprintf takes the printf-like formats the system's texts are given in:
// %s and %v a value's usual text, %d a decimal number, %q a string in double
// quotes with escapes, %w the message of a wrapped failure, %x hex, %f/%g/%e
// floating point, %t a truth value, %c a character, %% a percent sign; with
// the flags '-', '+', '0', ' ', a width and a precision.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"

namespace quillmere::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "1h2m3.5s", "10s", "1m0s", "24h0m0s", "1.5ms", "0s".
std::string FormatDuration(Duration d);
// "15m", "8h", "1h30m", "1.5s", "300ms", "-2m"; units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with up to 9 fraction digits, trailing zeros dropped: in UTC with
// "Z", or in local time with its offset.
std::string FormatRFC3339(Time t, bool utc = false);
// Accepts any fraction of up to 9 digits and "Z" or a ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view text);

// A string in double quotes with Go-style escapes: printable characters stay,
// others become \n, \t, \xNN, \uNNNN or \UNNNNNNNN; invalid UTF-8 bytes \xNN.
std::string Quote(std::string_view text);

// Shortest decimal text that reads back as the same double, in %g's choice
// between plain and exponent form ("0.5", "8", "123456", "1e+06", "1.5e-07").
std::string FormatShortest(double v);

// One argument of Sprintf, with its kind kept for the verbs.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration };

  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(v) {}
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e.message()) {}
  // A path prints through PathText (path_text.h), said where it is printed.
  FmtArg(const std::filesystem::path&) = delete;
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  // Anything with a String() method prints as that text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v) : kind_(Kind::kString), str_(v.String()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(format, list);
  }
}

// A failure whose message is the formatted text.
template <class... Args>
tl::unexpected<Error> Failf(std::string_view format, const Args&... args) {
  return Fail(Sprintf(format, args...));
}

// The formatted failure; the first Error among the arguments (printed by %w
// or %v) becomes its cause, as in Errorf("copying the program to %s: %w", path, err).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  const Error* cause = nullptr;
  (
      [&] {
        if constexpr (std::is_same_v<Args, Error>) {
          if (cause == nullptr) cause = &args;
        }
      }(),
      ...);
  return cause ? Error::WithCause(std::move(text), *cause) : Error(std::move(text));
}

}  // namespace quillmere::base
