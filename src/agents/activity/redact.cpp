#include "agents/activity/redact.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "core/base/unicode.h"

namespace quillmere::agents::activity {

namespace {

// RE2's \s is ASCII only; these are the Unicode white-space set.
#define QM_SP "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"
#define SP "[" QM_SP "]"
#define NSP "[^" QM_SP "]"
#define BULLETS "\u2022\u2022\u2022"

struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;                   // ${1} and ${2} stand for groups
  bool (*test)(std::string_view) = nullptr;  // with a test the match becomes the mask or stays
};

bool HasUpperLowerDigit(std::string_view m) {
  bool upper = false, lower = false, digit = false;
  for (char c : m) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper && lower && digit;
}

bool HasLetterDigit(std::string_view m) {
  bool letter = false, digit = false;
  for (char c : m) {
    letter |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    digit |= c >= '0' && c <= '9';
  }
  return letter && digit;
}

Rule Make(const char* pattern, const char* replacement, bool (*test)(std::string_view) = nullptr) {
  Rule r{std::make_unique<RE2>(pattern), replacement, test};
  if (!r.pattern->ok()) {
    // A table that does not compile is a programming error.
    std::fprintf(stderr, "redaction rule does not compile: %s: %s\n", pattern, r.pattern->error().c_str());
    std::abort();
  }
  return r;
}

constexpr const char* kVendorPrefixes =
    "(?:sk-|sk_live_|sk_test_|rk_live_|rk_test_|whsec_|ghp_|gho_|ghs_|ghu_|github_pat_|glpat-|glrt-|gldt-|"
    "GOCSPX-|xapp-|npm_|hf_|SG\\.|xox[a-z]-|AKIA|ASIA|AIza|ya29\\.)";

struct Rules {
  std::vector<Rule> secret;
  std::vector<const Rule*> all;
  std::vector<const Rule*> names;

  Rules() {
    const std::string vendor = std::string(kVendorPrefixes) + "[A-Za-z0-9_.-]{16,}";
    const std::string keywords = "(?:token|password|passwd|passphrase|pwd|secret|key|auth)";
    const std::string quote = "[\"']";
    const std::string q = quote + "?";
    const std::string value = "[^\"',;" QM_SP "]+";
    const std::string assign = keywords + q + SP "*[=:]" SP "*";
    const std::string rules[][2] = {
        // 1: PEM block, through the nearest END boundary or the end of the text.
        {"-----BEGIN [A-Z0-9 ]+-----(?s:.*?)(?:-----END [A-Z0-9 ]+-----|\\z)", BULLETS},
        // 2: JSON Web Token.
        {"eyJ[A-Za-z0-9_-]{8,}(?:\\.[A-Za-z0-9_-]*){0,2}", BULLETS},
        // 3: vendor tokens.
        {vendor, BULLETS},
        // 4: authorization value, keeping the header and the scheme.
        {"(?i)(authorization" + q + SP "*[:=]" SP "*" + q + "(?:(?:basic|bearer|token|digest)" SP "+)?)" +
             value,
         "${1}" BULLETS},
        // 5: bearer credential.
        {"(?i)(bearer" SP "+)[A-Za-z0-9._~+/=-]+", "${1}" BULLETS},
        // 6: cookie header value, up to a line break or a quote.
        {"(?i)((?:set-cookie|cookie)" + q + SP "*:" SP "*)[^\\n\\r\\x0B\\f\\x{85}\\x{2028}\\x{2029}\"']+",
         "${1}" BULLETS},
        // 7: user and password in a URL, to the last at sign before a space.
        {"://[^@" QM_SP "]*:" NSP "*@", "://" BULLETS "@"},
        // 8: user name in a URL.
        {"://[^/:@" QM_SP "]+@", "://" BULLETS "@"},
        // 9: secret query parameters.
        {"(?i)([?&](?:sig|signature|token|access_token|refresh_token|id_token|key|api_key|apikey|secret|"
         "client_secret|password|pass|pwd|code|auth|x-amz-signature|x-amz-credential|x-amz-security-token)=)"
         "[^&#\"'" QM_SP "]+",
         "${1}" BULLETS},
        // 10: user option.
        {"(^|" SP ")((?:-u|--user)(?:=|" SP "+)?)[^\"'" QM_SP "]+", "${1}${2}" BULLETS},
        // 11: secret options.
        {"(^|" SP ")((?:--password|--passphrase|--pass|--pwd|--secret|--token|--api-key|--auth-token|--auth|"
         "--key|-p|-a|-k)(?:=|" SP "+)?)[^\"'" QM_SP "]+",
         "${1}${2}" BULLETS},
        // 12: netrc-style login and password.
        {"(^|" SP ")(login" SP "+" NSP "+" SP "+password" SP "+)" NSP "+", "${1}${2}" BULLETS},
        // 13, 14: quoted secret assignments, the value masked whole.
        {"(?i)(" + assign + "\")[^\"]*\"", "${1}" BULLETS "\""},
        {"(?i)(" + assign + "')[^']*'", "${1}" BULLETS "'"},
        // 15: unquoted secret assignment.
        {"(?i)(" + assign + q + ")" + value, "${1}" BULLETS},
        // 16: environment-style assignment.
        {"(^|[^A-Za-z0-9_])([A-Z0-9_]*(?:TOKEN|SECRET|PASS|PWD|KEY|AUTH)[A-Z0-9_]*=)" NSP "+",
         "${1}${2}" BULLETS},
        // 17: a secret in prose.
        {"(?i)(^|[^A-Za-z0-9_])((?:password|passwd|passphrase|passcode|secret|token)" SP "+(?:is|was|=)" SP
         "+" + q + ")" + value,
         "${1}${2}" BULLETS},
    };
    for (const auto& r : rules) secret.push_back(Make(r[0].c_str(), r[1].c_str()));
    // 18, 19: long runs that look random.
    secret.push_back(Make("[A-Za-z0-9+/]{32,}={0,2}", BULLETS, HasUpperLowerDigit));
    secret.push_back(Make("[A-Za-z0-9]{32,}", BULLETS, HasLetterDigit));
    for (const auto& r : secret) all.push_back(&r);
    names = {&secret[1], &secret[2], &secret[18]};
  }
};

const Rules& TheRules() {
  static const Rules rules;
  return rules;
}

void Expand(std::string& out, const std::string& replacement, const re2::StringPiece* groups) {
  for (size_t i = 0; i < replacement.size(); ++i) {
    if (replacement[i] == '$' && i + 3 < replacement.size() && replacement[i + 1] == '{' &&
        (replacement[i + 2] == '1' || replacement[i + 2] == '2') && replacement[i + 3] == '}') {
      const auto& g = groups[replacement[i + 2] - '0'];
      out.append(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
      i += 3;
      continue;
    }
    out += replacement[i];
  }
}

std::string ApplyOne(const Rule& rule, const std::string& text) {
  const RE2& re = *rule.pattern;
  const re2::StringPiece whole(text);
  re2::StringPiece groups[3];
  const int n = std::min(3, re.NumberOfCapturingGroups() + 1);
  std::string out;
  size_t pos = 0;   // where matching goes on
  size_t kept = 0;  // text before this is already in out
  bool changed = false;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    const bool mask = rule.test ? rule.test(std::string_view(groups[0].data(), groups[0].size())) : true;
    if (mask) {
      out.append(text, kept, start - kept);
      if (rule.test) {
        out.append(kMask);
      } else {
        Expand(out, rule.replacement, groups);
      }
      kept = end;
      changed = true;
    }
    pos = end > start ? end : end + 1;
  }
  if (!changed) return text;
  out.append(text, kept, std::string::npos);
  return out;
}

std::string Apply(const std::vector<const Rule*>& rules, std::string_view text) {
  if (text.empty()) return std::string();
  // Invalid bytes would split a secret in two for the patterns; phones get
  // U+FFFD for them in any case.
  std::string out = base::IsValidUtf8(text) ? std::string(text) : base::ValidUtf8(text);
  for (const Rule* r : rules) out = ApplyOne(*r, out);
  return out;
}

}  // namespace

void PrepareRedaction() { TheRules(); }

std::string Redact(std::string_view text) { return Apply(TheRules().all, text); }
std::string RedactName(std::string_view text) { return Apply(TheRules().names, text); }

}  // namespace quillmere::agents::activity
