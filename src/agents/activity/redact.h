#pragma once
// Masks keys, tokens, passwords and credentials in text taken from an agent's
// transcript before it can reach a phone. Pure, stateless and safe to call
// from any thread: the rules are compiled once, on first use.

#include <string>
#include <string_view>

namespace quillmere::agents::activity {

// The mask that stands in for a secret: three U+2022 bullets.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022";

// Compiles the rules now, so that the first text to mask does not wait for
// them; commands that never read a transcript never compile them.
void PrepareRedaction();

// Applies the full list of rules.
std::string Redact(std::string_view text);
// Applies only the token rules, so that file names stay readable.
std::string RedactName(std::string_view text);

}  // namespace quillmere::agents::activity
