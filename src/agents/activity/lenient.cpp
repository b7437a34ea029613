#include "agents/activity/lenient.h"

#include <cmath>
#include <limits>

#include "base/unicode.h"

namespace quillmere::activity {

std::optional<base::Json> DecodeLenient(std::string_view text) {
  auto j = base::ParseJson(text);
  if (j) return std::move(*j);
  if (base::IsValidUtf8(text)) return std::nullopt;
  auto repaired = base::ParseJson(base::ValidUtf8(text));
  if (repaired) return std::move(*repaired);
  return std::nullopt;
}

const base::Json* Field(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Text(const base::Json& obj, std::string_view key) {
  const base::Json* v = Field(obj, key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

std::optional<std::string> OptText(const base::Json& obj, std::string_view key) {
  const base::Json* v = Field(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

int64_t Number(const base::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                            : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::optional<int64_t> Integer(const base::Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return std::nullopt;
}

}  // namespace quillmere::activity
