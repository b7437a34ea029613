/*
 * Reads members of a Json object, treating a missing or wrongly typed one as an ordinary answer.
 * Lookups by key all end in Member, which gives nullptr for anything but an object, so reads can
 * be chained. The Find functions add a type check, and most of the Member ones replace an empty
 * answer with the fallback. Whole numbers go through WholeNumber or WholeCount, which settle
 * integers themselves and leave decimals to Cut. Pointers returned lead into the caller's object
 * and are good only while it lives unchanged.
 */
#include "core/base/json_members.h"

#include <cmath>
#include <limits>

namespace quillmere::base {

namespace {

// A decimal cut toward zero, held to lo..hi or refused beyond them. Doubles cannot hold every 64-bit bound
// exactly, so "beyond" is judged before converting.
template <class T>
std::optional<T> Cut(double d, bool hold) {
  // Infinity and NaN are refused even when hold is set. NaN would fail both range tests below and
  // reach the cast, which is undefined for it.
  if (!std::isfinite(d)) return std::nullopt;
  // Cutting comes before the range test, so for a count -0.5 becomes zero and is in range, while
  // -2.5 becomes -2 and is not.
  d = std::trunc(d);
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());  // rounds up to 2^63 or 2^64
  if (d < lo) return hold ? std::optional<T>(std::numeric_limits<T>::min()) : std::nullopt;
  // hi is one above the largest T, so d equal to hi is already out of range and must not reach the
  // cast. lo is exact, which is why the test above uses a plain "<".
  if (d >= hi) return hold ? std::optional<T>(std::numeric_limits<T>::max()) : std::nullopt;
  return static_cast<T>(d);
}

}  // namespace

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* GivenMember(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::optional<int64_t> WholeNumber(const Json& value, WholeRule rule) {
  constexpr uint64_t kMost = uint64_t(std::numeric_limits<int64_t>::max());
  // Must come before the is_number_integer test, which is true for unsigned numbers too: 2^63 read
  // there as int64_t would turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u <= kMost) return static_cast<int64_t>(u);
    return rule.hold ? std::optional<int64_t>(std::numeric_limits<int64_t>::max()) : std::nullopt;
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float() && rule.decimals) return Cut<int64_t>(value.get<double>(), rule.hold);
  return std::nullopt;
}

std::optional<uint64_t> WholeCount(const Json& value, WholeRule rule) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const auto i = value.get<int64_t>();
    // The parser stores numbers without a minus sign as unsigned, but a value made in code can
    // hold 5 as a signed integer, and that is still a count.
    if (i >= 0) return static_cast<uint64_t>(i);
    return rule.hold ? std::optional<uint64_t>(0) : std::nullopt;
  }
  if (value.is_number_float() && rule.decimals) return Cut<uint64_t>(value.get<double>(), rule.hold);
  return std::nullopt;
}

std::optional<std::string> FindText(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<bool> FindFlag(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> FindInt(const Json& object, std::string_view key, WholeRule rule) {
  const Json* v = Member(object, key);
  return v != nullptr ? WholeNumber(*v, rule) : std::nullopt;
}

std::optional<uint64_t> FindCount(const Json& object, std::string_view key, WholeRule rule) {
  const Json* v = Member(object, key);
  return v != nullptr ? WholeCount(*v, rule) : std::nullopt;
}

std::optional<double> FindNumber(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers are converted to double, so those beyond 2^53 may be rounded.
  return v->get<double>();
}

const Json* FindObject(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string MemberText(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string(fallback);
}

bool MemberFlag(const Json& object, std::string_view key, bool fallback) {
  return FindFlag(object, key).value_or(fallback);
}

int64_t MemberInt(const Json& object, std::string_view key, int64_t fallback, WholeRule rule) {
  return FindInt(object, key, rule).value_or(fallback);
}

uint64_t MemberCount(const Json& object, std::string_view key, uint64_t fallback, WholeRule rule) {
  return FindCount(object, key, rule).value_or(fallback);
}

double MemberNumber(const Json& object, std::string_view key, double fallback) {
  return FindNumber(object, key).value_or(fallback);
}

const Json& MemberObject(const Json& object, std::string_view key) {
  // Static because a reference to it is returned. It is null, and Member finds nothing in null, so
  // a chained read ends in its own fallback.
  static const Json nothing;
  const Json* v = FindObject(object, key);
  return v != nullptr ? *v : nothing;
}

const Json& MemberList(const Json& object, std::string_view key) {
  // An empty array rather than null, so callers can loop over the result or take its size without
  // checking it.
  static const Json empty = Json::array();
  const Json* v = Member(object, key);
  return v != nullptr && v->is_array() ? *v : empty;
}

std::vector<std::string> MemberTexts(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& v : MemberList(object, key)) {
    // Skipped items leave no gap: ["a",2,"b"] gives two texts, so positions may differ from those
    // in the list.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace quillmere::base
