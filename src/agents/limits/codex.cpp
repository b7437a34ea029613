// Codex's rollout log lines, its sign-in file auth.json and the rate limits
// the codex program answers. No token of the sign-in file is ever kept,
// written or quoted in a failure.

#include <algorithm>
#include <limits>

#include <re2/re2.h>

#include "agents/activity/lenient.h"
#include "agents/limits/readings.h"
#include "core/base/unicode.h"

namespace quillmere::agents::limits {

namespace {

struct Patterns {
  // Matched only against lower-case text, hence no (?i). The plural s stays outside the group, so
  // "2 hours" captures "hour", a key of kUnits.
  RE2 duration{R"(([0-9]+)[ \t\n\f\r]*(day|hour|hr|minute|min|second|sec)s?\b)"};
  RE2 clock{R"((?i)^([0-9]{1,2}):([0-9]{2})[ \t\n\f\r]*(am|pm)$)"};
  RE2 date{
      R"((?i)^([a-z]{3,9})\.?[ \t\n\f\r]+([0-9]{1,2})(?:st|nd|rd|th)?,?[ \t\n\f\r]+([0-9]{4}),?[ \t\n\f\r]+([0-9]{1,2}):([0-9]{2})[ \t\n\f\r]*(am|pm)$)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// Shared by the rollout log and the program's answer, which ParseCodexRateLimits first renames to
// these keys. Limits under an id other than "codex" are dropped, while a missing or empty id is
// accepted. Without one usable window there is no reading.
std::optional<Reading> CodexReading(const base::Json& rl, int64_t at) {
  if (!rl.is_object()) return std::nullopt;
  const base::Json* id = base::Member(rl, "limit_id");
  if (id != nullptr && id->is_string() && !id->get<std::string>().empty() && id->get<std::string>() != "codex") {
    return std::nullopt;
  }
  Reading r;
  r.kind = "usage";
  r.at = at;
  r.credits = AsTrue(Path(rl, {"credits", "has_credits"})) || AsTrue(Path(rl, {"credits", "unlimited"}));
  for (const char* which : {"primary", "secondary"}) {
    const base::Json* w = base::Member(rl, which);
    if (w == nullptr || !w->is_object()) continue;
    auto minutes = AsNumber(base::Member(*w, "window_minutes"));
    auto used = AsNumber(base::Member(*w, "used_percent"));
    // The upper bound keeps the conversion to int64_t below in range; a window that fails is
    // skipped without losing the other one.
    if (!minutes || *minutes < 1 || *minutes >= 1e9 || !used) continue;
    Window win;
    win.id = WindowForMinutes(int64_t(*minutes));
    win.name = WindowName(win.id);
    win.percent = Percent(*used);
    win.at = at;
    if (auto ra = AsNumber(base::Member(*w, "resets_at"))) win.resets_at = Millis(*ra);
    // Without an absolute reset, the time left is counted from at. 34559999999 ms is one
    // millisecond short of 400 days; outside that range the reset stays 0.
    if (win.resets_at == 0) {
      if (auto in = AsNumber(base::Member(*w, "resets_in_seconds"))) {
        const int64_t ms = Millis(*in);
        if (ms >= 1 && ms <= 34559999999LL) win.resets_at = at + ms;
      }
    }
    r.windows.push_back(std::move(win));
  }
  if (r.windows.empty()) return std::nullopt;
  SortWindows(r.windows);
  return r;
}

// Stepping past the inserted text means it is never searched again, so the loop ends even if to
// contains from. from must not be empty.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE" gives 18 bits:
// the bytes "Ma" and two zero bits, which is valid. Bits shifted out of acc have already been
// written. Padding is refused, so the caller strips "="; ok must be checked before the result is
// used.
std::string Base64UrlDecode(std::string_view s, bool& ok) {
  ok = true;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      ok = false;
      return "";
    }
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // A lone sixth of a byte, or stray bits, is not unpadded base64url.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) ok = false;
  return out;
}

}  // namespace

// Tries a span first ("try again in ...") and then a point in time ("try again at ..."); a span
// that cannot be used falls through to the second. Returns Unix milliseconds, or 0 when neither is
// readable.
int64_t TryAgain(std::string_view message_in, int64_t at, const ZonePtr& given) {
  // No-break and narrow no-break spaces become plain ones, because the searches and patterns below
  // know only ASCII spaces.
  std::string message = Replace(Replace(std::string(message_in), "\xC2\xA0", " "), "\xE2\x80\xAF", " ");
  const std::string lower = AsciiLower(message);
  constexpr std::string_view kIn = "try again in ";
  if (size_t i = lower.find(kIn); i != std::string::npos) {
    std::string_view text = std::string_view(lower).substr(i + kIn.size());
    text = text.substr(0, text.find('.'));
    re2::StringPiece in(text.data(), text.size());
    std::string num, unit;
    int64_t total = 0;
    bool spoiled = false;
    // Sums the parts: "1 day 2 hours 5 minutes" gives 86400000 + 7200000 + 300000 = 93900000 ms.
    while (RE2::FindAndConsume(&in, P().duration, &num, &unit)) {
      static const std::pair<const char*, int64_t> kUnits[] = {{"day", 86400000}, {"hour", 3600000}, {"hr", 3600000},
                                                                {"minute", 60000}, {"min", 60000},    {"second", 1000},
                                                                {"sec", 1000}};
      int64_t per = 0;
      for (auto& [u, ms] : kUnits) {
        if (unit == u) per = ms;
      }
      int64_t n = 0;
      // Up to 18 digits always fit an int64_t, so stoll cannot throw; the builtins below catch a
      // product or sum that overflows.
      if (num.size() > 18) {
        spoiled = true;
        break;
      }
      n = std::stoll(num);
      int64_t part;
      if (__builtin_mul_overflow(n, per, &part) || __builtin_add_overflow(total, part, &total)) {
        spoiled = true;
        break;
      }
    }
    if (!spoiled && total >= 1 && total <= 34559999999LL) return at + total;
  }
  constexpr std::string_view kAt = "try again at ";
  const size_t j = lower.find(kAt);
  if (j == std::string::npos) return 0;
  std::string_view text = std::string_view(message).substr(j + kAt.size());
  // The patterns are anchored at both ends, so leftover periods and spaces around the time must
  // go.
  text = text.substr(0, text.find(". "));
  while (!text.empty() && (text.front() == '.' || base::IsUnicodeSpace(uint8_t(text.front())))) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || base::IsUnicodeSpace(uint8_t(text.back())))) text.remove_suffix(1);
  const ZonePtr zone = given ? given : ProcessZone();
  const Civil ref = zone->At(at / 1000 - (at % 1000 < 0 ? 1 : 0));
  std::string h, m, half, month, day, year;
  if (RE2::FullMatch(text, P().clock, &h, &m, &half)) {
    auto c = Clock(h, m, half);
    if (!c) return 0;
    int64_t t = zone->Unix(ref.year, ref.month, ref.day, c->first, c->second, 0) * 1000;
    // A time over a minute past means the next calendar day: at 23:00, "1:30 AM" is tomorrow's.
    if (t < at - 60000) t = zone->Unix(ref.year, ref.month, ref.day + 1, c->first, c->second, 0) * 1000;
    return t;
  }
  if (RE2::FullMatch(text, P().date, &month, &day, &year, &h, &m, &half)) {
    auto mo = MonthOf(month);
    auto c = Clock(h, m, half);
    const int d = std::stoi(day);
    const int y = std::stoi(year);
    // Here the year is written out, so none is guessed and a past date is returned as it stands.
    if (!mo || !c || y <= 0 || !IsDate(y, *mo, d)) return 0;
    return zone->Unix(y, *mo, d, c->first, c->second, 0) * 1000;
  }
  return 0;
}

std::optional<Reading> ParseCodexLine(std::string_view line, const ZonePtr& zone) {
  // A cheap text search comes before the JSON decoding. A new kind of line needs its own entry
  // here, or it is dropped before the checks below see it.
  if (!ContainsAny(line, {"session_meta", "rate_limits", "\"type\":\"error\"", "\"type\": \"error\""})) {
    return std::nullopt;
  }
  auto obj = ReadObject(line);
  if (!obj) return std::nullopt;
  const base::Json* payload = base::Member(*obj, "payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  auto at = ParseTime(AsString(base::Member(*obj, "timestamp")));
  const std::string type = AsString(base::Member(*obj, "type"));
  if (type == "session_meta") {
    Reading r;
    r.kind = "meta";
    // The opening line of a session is read for its user and account ids, so a missing time
    // becomes 0; the events below need a real one.
    r.at = at.value_or(0);
    r.user = AsString(base::Member(*payload, "creator_user_id"));
    r.account = AsString(base::Member(*payload, "creator_account_id"));
    return r;
  }
  if (type != "event_msg" || !at) return std::nullopt;
  const std::string ptype = AsString(base::Member(*payload, "type"));
  if (ptype == "error") {
    const base::Json* info = base::Member(*payload, "codex_error_info");
    const std::string message = AsString(base::Member(*payload, "message"));
    // The error info comes as an object with this key or as a plain string; the message words are
    // the last resort.
    const bool limit = (info != nullptr && info->is_object() && info->contains("usage_limit_exceeded")) ||
                       AsString(info) == "usage_limit_exceeded" ||
                       AsciiLower(message).find("usage limit") != std::string::npos;
    if (!limit) return std::nullopt;
    Reading r;
    r.kind = "limit";
    r.at = *at;
    r.resets_at = TryAgain(message, *at, zone);
    return r;
  }
  if (ptype == "token_count") {
    const base::Json* rl = base::Member(*payload, "rate_limits");
    if (rl == nullptr) return std::nullopt;
    return CodexReading(*rl, *at);
  }
  return std::nullopt;
}

// Copies the answer's camelCase members to the snake_case keys of the log, leaving absent ones
// out, so CodexReading applies the same checks to both. The caller gives at, because no time is
// read from the answer.
std::optional<Reading> ParseCodexRateLimits(std::string_view answer, int64_t at) {
  auto a = ReadObject(answer);
  if (!a) return std::nullopt;
  base::Json rl = base::Json::object();
  if (const base::Json* id = base::Member(*a, "limitId")) rl["limit_id"] = *id;
  for (const char* which : {"primary", "secondary"}) {
    const base::Json* w = base::Member(*a, which);
    if (w == nullptr || !w->is_object()) continue;
    base::Json o = base::Json::object();
    if (const base::Json* x = base::Member(*w, "usedPercent")) o["used_percent"] = *x;
    if (const base::Json* x = base::Member(*w, "windowDurationMins")) o["window_minutes"] = *x;
    if (const base::Json* x = base::Member(*w, "resetsAt")) o["resets_at"] = *x;
    rl[which] = std::move(o);
  }
  base::Json credits = base::Json::object();
  if (const base::Json* x = Path(*a, {"credits", "hasCredits"})) credits["has_credits"] = *x;
  if (const base::Json* x = Path(*a, {"credits", "unlimited"})) credits["unlimited"] = *x;
  rl["credits"] = std::move(credits);
  return CodexReading(rl, at);
}

// Reads the account from the payload of the id token. Only a file that is not JSON is a failure; a
// missing or undecodable token, or one without both ids, is a success holding nothing.
base::Result<std::optional<CodexAccount>> ParseCodexAuth(std::string_view data) {
  auto v = agents::activity::DecodeLenient(data);
  // The decoder's own message would quote the file, tokens and all.
  if (!v) return base::Fail("not JSON");
  const base::Json* tokens = base::Member(*v, "tokens");
  const std::string token = tokens != nullptr ? AsString(base::Member(*tokens, "id_token")) : "";
  if (token.empty()) return std::optional<CodexAccount>();
  const size_t dot = token.find('.');
  if (dot == std::string::npos) return std::optional<CodexAccount>();
  // A token has the form header.payload.signature, so "a.b.c" leaves "b".
  std::string_view part = std::string_view(token).substr(dot + 1);
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  if (part.find_first_of("\r\n") != std::string_view::npos) return std::optional<CodexAccount>();
  bool ok = false;
  const std::string payload_text = Base64UrlDecode(part, ok);
  if (!ok) return std::optional<CodexAccount>();
  auto payload = agents::activity::DecodeLenient(payload_text);
  if (!payload || !payload->is_object()) return std::optional<CodexAccount>();
  // The auth claim sits under a namespaced key ending in "/auth".
  const base::Json* claim = nullptr;
  for (auto it = payload->begin(); it != payload->end() && claim == nullptr; ++it) {
    if (it.value().is_object() && std::string_view(it.key()).ends_with("/auth")) claim = &it.value();
  }
  CodexAccount a;
  if (claim != nullptr) {
    a.user = AsString(base::Member(*claim, "chatgpt_user_id"));
    if (a.user.empty()) a.user = AsString(base::Member(*claim, "user_id"));
    a.account = AsString(base::Member(*claim, "chatgpt_account_id"));
    a.plan = Capitalised(AsString(base::Member(*claim, "chatgpt_plan_type")));
  }
  // tokens cannot be null here, since an empty token has already returned.
  if (a.account.empty()) a.account = AsString(base::Member(*tokens, "account_id"));
  a.email = AsString(base::Member(*payload, "email"));
  // The id is built from both values, so one alone would not name an account.
  if (a.user.empty() || a.account.empty()) return std::optional<CodexAccount>();
  a.id = AccountID(kCodex, CodexKey(a.user, a.account));
  return std::optional<CodexAccount>(std::move(a));
}

}  // namespace quillmere::agents::limits
