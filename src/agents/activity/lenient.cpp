/*
 * Parses the text as it is first and repairs it only when it holds invalid UTF-8, so broken JSON
 * in valid UTF-8 fails without a second parse.
 */
#include "agents/activity/lenient.h"

#include "core/base/unicode.h"

namespace quillmere::agents::activity {

std::optional<base::Json> DecodeLenient(std::string_view text) {
  auto j = base::ParseJson(text);
  if (j) return std::move(*j);
  if (base::IsValidUtf8(text)) return std::nullopt;
  auto repaired = base::ParseJson(base::ValidUtf8(text));
  if (repaired) return std::move(*repaired);
  return std::nullopt;
}

}  // namespace quillmere::agents::activity
