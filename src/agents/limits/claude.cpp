// Claude Code's transcript lines, its account file .claude.json with the usage
// cache it keeps there, and the usage answer of the claude program.

#include <algorithm>

#include <re2/re2.h>

#include "agents/activity/lenient.h"
#include "agents/limits/readings.h"
#include "core/base/unicode.h"

namespace quillmere::agents::limits {

namespace {


struct Patterns {
  RE2 api_epoch{R"(^Claude AI usage limit reached\|([0-9]{9,13}))"};
  RE2 phrase{R"((?i)\b(opus weekly|sonnet weekly|weekly|session|5-hour|opus|sonnet|fable) limit\b)"};
  RE2 trailing_zone{R"([ \t\n\f\r]*\(([^()]+)\)$)"};
  RE2 leading_at{R"((?i)^at[ \t\n\f\r]+)"};
  RE2 zone_name{R"(\(([A-Za-z_]+(?:/[A-Za-z0-9_+\-]+)+)\))"};
  RE2 clock{R"((?i)^([0-9]{1,2})(?::([0-9]{2}))?[ \t\n\f\r]*(am|pm)$)"};
  // Both "Oct 9 at 3pm" and "Oct 9, 3:30 pm" fit; there is no year, so ResetTime has to choose
  // one.
  RE2 month_day{
      R"((?i)^([a-z]{3,9})\.?[ \t\n\f\r]+([0-9]{1,2})(?:st|nd|rd|th)?(?:,|[ \t\n\f\r]+at)?[ \t\n\f\r]+([0-9]{1,2})(?::([0-9]{2}))?[ \t\n\f\r]*(am|pm)$)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

constexpr std::string_view kDot = " \xC2\xB7 ";     // space, U+00B7, space
constexpr std::string_view kBullet = " \xE2\x88\x99 ";  // space, U+2219, space

std::string_view Before(std::string_view s, std::string_view sep) {
  const size_t i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

// Takes a lower-case phrase captured by Patterns::phrase; what the table lacks, "session" and
// "5-hour", falls to "five_hour".
std::string WindowOfPhrase(const std::string& phrase) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"opus weekly", "seven_day_opus"}, {"sonnet weekly", "seven_day_sonnet"}, {"weekly", "seven_day"},
      {"opus", "seven_day_opus"},        {"sonnet", "seven_day_sonnet"},        {"fable", "seven_day_fable"}};
  for (auto& [p, w] : kTable) {
    if (phrase == p) return w;
  }
  return "five_hour";
}

// Cuts a time phrase out of running text. A parenthesis opened in the clause is kept up to its
// ")", even across ". ", and what follows it is dropped: "3pm (Europe/Berlin) or later. Bye" gives
// "3pm (Europe/Berlin)", which ResetTime can match to its end.
std::string Clause(std::string_view text) {
  std::string_view sentence = Before(Before(Before(text, kDot), kBullet), "\n");
  std::string_view clause = Before(sentence, ". ");
  const size_t open = clause.find('(');
  if (open != std::string_view::npos) {
    const size_t close = sentence.find(')', open);
    if (close != std::string_view::npos) clause = sentence.substr(0, close + 1);
  }
  return std::string(clause);
}

// Message content is either a plain string or an array of blocks; only "text" blocks count and are
// joined with one space. Null or another shape gives "".
std::string ContentText(const base::Json* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& e : *content) {
    if (!e.is_object() || AsString(base::Member(e, "type")) != "text") continue;
    const base::Json* t = base::Member(e, "text");
    if (t == nullptr || !t->is_string()) continue;
    if (!first) out += ' ';
    out += t->get<std::string>();
    first = false;
  }
  return out;
}

std::string ClaudeWindow(std::string_view type) {
  std::string w = AsciiLower(type);
  if (w == "seven_day_overage_included") return "seven_day_fable";
  return w;
}

// Reads what follows the last "resets " (7 bytes). The offset comes from the lower-case copy, so
// AsciiLower must keep the byte count. 0 means no reset was found.
int64_t ResetFromWords(std::string_view text, int64_t at, const ZonePtr& zone) {
  const std::string lower = AsciiLower(text);
  const size_t i = lower.rfind("resets ");
  if (i == std::string::npos) return 0;
  return ResetTime(Clause(text.substr(i + 7)), at, zone);
}

// A limit message of a "system" line: its window and reset, or nothing.
std::optional<std::pair<std::string, int64_t>> ClaudeWait(std::string_view content, int64_t at, const ZonePtr& zone) {
  const std::string_view head = Before(content, kDot);
  constexpr std::string_view kCont = "continuing automatically at ";
  const size_t c = content.find(kCont);
  if (AsciiLower(head).find("limit reached") == std::string::npos || c == std::string_view::npos) return std::nullopt;
  return std::pair{WindowFromWords(head), ResetTime(Clause(content.substr(c + kCont.size())), at, zone)};
}

// Rounds to the nearest minute, so 12:59:59.6 and 13:00:00.2 both become 13:00. A missing or
// unreadable time gives 0, the value for an unknown reset.
int64_t ClaudeReset(const base::Json* v) {
  auto t = ParseTime(AsString(v));
  if (!t) return 0;
  return (*t + 30000) / 60000 * 60000;
}

struct Usage {
  std::vector<Window> windows;
  std::vector<std::string> idle;
  bool credits = false;
};

// Works in two passes: the four named members first, then the "weekly_scoped" entries of the
// limits array. seen holds the ids added so far, so an id gets at most one Window.
Usage ClaudeUsage(const base::Json& usage, int64_t fetched) {
  Usage u;
  std::vector<std::string> seen;
  const auto add = [&](const std::string& id, double pct, int64_t reset) {
    u.windows.push_back({id, WindowName(id), Percent(pct), reset, fetched, false});
    seen.push_back(id);
  };
  const base::Json* limits = base::Member(usage, "limits");
  for (const char* id : {"five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"}) {
    const base::Json* m = base::Member(usage, id);
    if (m != nullptr && m->is_object() && AsNumber(base::Member(*m, "utilization"))) {
      add(id, *AsNumber(base::Member(*m, "utilization")), ClaudeReset(base::Member(*m, "resets_at")));
    } else if (m != nullptr && m->is_null()) {
      // Null for a model's own window means idle, while the two general windows are still listed,
      // at 0 percent with no known reset.
      if (std::string_view(id).starts_with("seven_day_") || std::string_view(id).starts_with("five_hour_")) {
        u.idle.push_back(id);
      } else {
        add(id, 0, 0);
      }
    } else if (std::string_view(id) == "seven_day" && limits != nullptr && limits->is_array()) {
      // With seven_day absent or lacking a number, the first "weekly_all" entry stands in; the
      // break stops there even if that entry has no percent.
      for (const auto& e : *limits) {
        if (!e.is_object() || AsString(base::Member(e, "kind")) != "weekly_all") continue;
        if (auto pct = AsNumber(base::Member(e, "percent")))
          add("seven_day", *pct, ClaudeReset(base::Member(e, "resets_at")));
        break;
      }
    }
  }
  if (limits != nullptr && limits->is_array()) {
    for (const auto& e : *limits) {
      if (!e.is_object() || AsString(base::Member(e, "kind")) != "weekly_scoped") continue;
      auto pct = AsNumber(base::Member(e, "percent"));
      // The display name makes the id: "Opus" gives "seven_day_opus", the same id as the named
      // member, so the seen check below drops the repeat.
      const std::string part = IdPart(AsString(Path(e, {"scope", "model", "display_name"})));
      if (!pct || part.empty()) continue;
      const std::string id = "seven_day_" + part;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      if (*pct > 0) {
        add(id, *pct, ClaudeReset(base::Member(e, "resets_at")));
      } else if (std::find(u.idle.begin(), u.idle.end(), id) == u.idle.end()) {
        u.idle.push_back(id);
      }
    }
  }
  u.credits = AsTrue(Path(usage, {"extra_usage", "is_enabled"})) &&
              !AsTrue(Path(usage, {"extra_usage", "spend_limit_reached"})) &&
              !AsTrue(Path(usage, {"extra_usage", "user_disabled"}));
  SortWindows(u.windows);
  std::sort(u.idle.begin(), u.idle.end());
  return u;
}

}  // namespace

bool IsLimitWords(std::string_view text) {
  const std::string l = AsciiLower(text);
  if (l.find("limit reached") != std::string::npos || l.find("usage limit") != std::string::npos) return true;
  const size_t h = l.find("hit your");
  return h != std::string::npos && l.find("limit", h + 8) != std::string::npos;
}

// Keeps the last phrase found, so "session limit reached, weekly limit reached" gives "seven_day".
// Text that names no known window gives "limit", never an empty id.
std::string WindowFromWords(std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  std::string phrase, last;
  bool any = false;
  while (RE2::FindAndConsume(&in, P().phrase, &phrase)) {
    last = phrase;
    any = true;
    if (in.empty()) break;
  }
  if (!any) return "limit";
  return WindowOfPhrase(AsciiLower(last));
}

// Joins runs of letters and digits with single underscores: "Opus 4.5" gives "opus_4_5". Bytes of
// 0x80 and up are kept, so UTF-8 names stay whole; punctuation alone gives "".
std::string IdPart(std::string_view name) {
  const std::string l = AsciiLower(name);
  std::string out, piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += '_';
    out += piece;
    piece.clear();
  };
  for (char c : l) {
    const auto u = uint8_t(c);
    if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

// Turns "at 3pm (Europe/Berlin)" or "Oct 9 at 3:30pm" into Unix milliseconds, as seen from the
// moment at. The ending period goes first, since the later patterns are anchored at the end. 0
// means not understood.
int64_t ResetTime(std::string_view phrase_in, int64_t at, const ZonePtr& given) {
  std::string phrase(base::TrimSpace(phrase_in));
  if (!phrase.empty() && phrase.back() == '.') phrase.pop_back();
  {
    re2::StringPiece sp(phrase);
    if (RE2::Consume(&sp, P().leading_at)) phrase = std::string(sp);
  }
  ZonePtr zone = given ? given : ProcessZone();
  re2::StringPiece groups[2];
  if (P().trailing_zone.Match(phrase, 0, phrase.size(), RE2::UNANCHORED, groups, 2)) {
    // A zone in the phrase overrides the given one. An unknown name gives 0, because falling back
    // to another zone could yield a time that is hours off.
    ZonePtr named = IanaZone(std::string(groups[1]));
    if (!named) return 0;
    zone = named;
    phrase = std::string(base::TrimSpace(std::string_view(phrase).substr(0, size_t(groups[0].data() - phrase.data()))));
  }
  // Division truncates toward zero, so a negative at with a remainder needs one less to round
  // down: -1500 ms becomes -2 s.
  const Civil ref = zone->At(at / 1000 - (at % 1000 < 0 ? 1 : 0));
  std::string h, m, half, month, day;
  if (RE2::FullMatch(phrase, P().clock, &h, &m, &half)) {
    auto c = Clock(h, m, half);
    if (!c) return 0;
    int64_t t = zone->Unix(ref.year, ref.month, ref.day, c->first, c->second, 0) * 1000;
    // A clock time more than a minute past is taken as tomorrow's, such as "1am" read at 11pm.
    // Adding a calendar day, not 24 hours, keeps the local hour across a clock change; at a
    // month's end this relies on Unix carrying the day over.
    if (t < at - 60000) t = zone->Unix(ref.year, ref.month, ref.day + 1, c->first, c->second, 0) * 1000;
    return t;
  }
  if (RE2::FullMatch(phrase, P().month_day, &month, &day, &h, &m, &half)) {
    auto mo = MonthOf(month);
    auto c = Clock(h, m, half);
    if (!mo || !c) return 0;
    const int d = std::stoi(day);
    int64_t year = ref.year;
    const auto make = [&](int64_t y) -> std::optional<int64_t> {
      if (y > 9999 || !IsDate(y, *mo, d)) return std::nullopt;
      return zone->Unix(y, *mo, d, c->first, c->second, 0) * 1000;
    };
    auto t = make(year);
    if (!t) return 0;
    // 2678400000 ms are 31 days. "Jan 2" read on 30 December lies almost a year back, so it moves
    // to next year; a date up to 31 days back is kept as a reset already past.
    if (*t < at - 2678400000LL) {
      t = make(year + 1);
      if (!t) return 0;
    }
    return *t;
  }
  return 0;
}

// The last "(Area/City)" in the line wins; with none the result is null, which ResetTime reads as
// ProcessZone().
ZonePtr NamedZone(std::string_view line) {
  re2::StringPiece in(line.data(), line.size());
  std::string name, last;
  bool any = false;
  while (RE2::FindAndConsume(&in, P().zone_name, &name)) {
    last = name;
    any = true;
    if (in.empty()) break;
  }
  if (!any) return nullptr;
  return IanaZone(last);
}

// Gives a "reset", "hit" or "ok" reading; a line without a readable timestamp gives nothing, since
// clock times are resolved against it.
std::optional<Reading> ParseClaudeLine(std::string_view line, const ZonePtr& zone) {
  auto obj = ReadObject(line);
  if (!obj) return std::nullopt;
  auto at = ParseTime(AsString(base::Member(*obj, "timestamp")));
  if (!at) return std::nullopt;
  const std::string type = AsString(base::Member(*obj, "type"));
  Reading r;
  r.at = *at;
  if (type == "user") {
    if (AsString(base::Member(*obj, "usageLimitNote")) != "release") return std::nullopt;
    r.kind = "reset";
    return r;
  }
  if (type == "system") {
    const base::Json* content = base::Member(*obj, "content");
    if (AsString(base::Member(*obj, "subtype")) != "informational" || content == nullptr || !content->is_string()) {
      return std::nullopt;
    }
    const std::string text = content->get<std::string>();
    if (text.starts_with("Usage limit reset")) {
      r.kind = "reset";
      return r;
    }
    auto wait = ClaudeWait(text, *at, zone);
    if (!wait) return std::nullopt;
    r.kind = "hit";
    r.window = wait->first;
    r.resets_at = wait->second;
    return r;
  }
  if (type != "assistant") return std::nullopt;
  const base::Json* api = base::Member(*obj, "isApiErrorMessage");
  if (api != nullptr && api->is_boolean() && api->get<bool>()) {
    r.kind = "hit";
    // Set from structured fields; once true, the message text need not sound like a limit.
    bool matched = AsString(base::Member(*obj, "apiError")) == "usage_limit_reached";
    for (const base::Json* cand :
         {Path(*obj, {"apiErrorParams", "rate_limit_info"}), base::Member(*obj, "quotaLimits")}) {
      // The first source to name a window or a reset keeps it, each field on its own, so the
      // second fills only gaps.
      if (cand == nullptr || !cand->is_object()) continue;
      if (!matched) matched = AsString(base::Member(*cand, "status")) == "rejected";
      const std::string rt = AsString(base::Member(*cand, "rateLimitType"));
      if (r.window.empty() && !rt.empty()) r.window = ClaudeWindow(rt);
      if (r.resets_at == 0) {
        if (auto n = AsNumber(base::Member(*cand, "resetsAt"))) r.resets_at = Millis(*n);
      }
    }
    const std::string text(base::TrimSpace(ContentText(Path(*obj, {"message", "content"}))));
    std::string words_window;
    int64_t words_reset = 0;
    std::string epoch;
    // Such a line carries its reset as a number after the bar, so it is accepted without other
    // evidence. At most 13 digits fit a double exactly, so stod loses nothing.
    if (RE2::PartialMatch(text, P().api_epoch, &epoch)) {
      words_window = "five_hour";
      words_reset = Millis(std::stod(epoch));
    } else if (!matched && !IsLimitWords(text)) {
      return std::nullopt;
    } else {
      words_window = WindowFromWords(text);
      words_reset = ResetFromWords(text, *at, zone);
    }
    // Words fill only what the structured fields left open. words_window is never empty here, so a
    // hit always has a window id, at worst "limit".
    if (r.window.empty()) r.window = words_window;
    if (r.resets_at == 0) r.resets_at = words_reset;
    return r;
  }
  const std::string model = AsString(Path(*obj, {"message", "model"}));
  if (model.empty() || model == "<synthetic>") return std::nullopt;
  r.kind = "ok";
  r.model = model;
  return r;
}

// Broken JSON is a failure, while a file with no account uuid is a success holding nothing, so
// callers can tell a bad file from a missing sign-in.
base::Result<std::optional<ClaudeAccount>> ParseClaudeAccount(std::string_view data) {
  auto v = agents::activity::DecodeLenient(data);
  if (!v) return base::Fail("not JSON");
  const std::string uuid = AsString(Path(*v, {"oauthAccount", "accountUuid"}));
  if (uuid.empty()) return std::optional<ClaudeAccount>();
  ClaudeAccount a;
  a.key = uuid;
  a.id = AccountID(kClaude, uuid);
  a.email = AsString(Path(*v, {"oauthAccount", "emailAddress"}));
  a.plan = AsString(Path(*v, {"oauthAccount", "planDisplayName"}));
  a.login_at = AsTime(Path(*v, {"oauthAccount", "profileFetchedAt"}));
  const base::Json* cache = base::Member(*v, "cachedUsageUtilization");
  if (cache != nullptr) {
    const base::Json* util = base::Member(*cache, "utilization");
    const int64_t fetched = AsTime(base::Member(*cache, "fetchedAtMs"));
    // The cache counts only if it carries this account's uuid; otherwise, after a change of
    // account, the old one's percentages would be shown for the new one.
    if (util != nullptr && util->is_object() && fetched > 0 && AsString(base::Member(*cache, "accountUuid")) == uuid) {
      a.cache_at = fetched;
      Usage u = ClaudeUsage(*util, fetched);
      a.windows = std::move(u.windows);
      a.idle = std::move(u.idle);
      a.credits = u.credits;
    }
  }
  return std::optional<ClaudeAccount>(std::move(a));
}

// Puts the fresh answer where the file keeps its cache and hands the result to ParseClaudeAccount,
// so both sources follow the same rules. now must be above 0, or the usage would be ignored.
base::Result<std::optional<ClaudeAccount>> ClaudeWithUsage(std::string_view data, std::string_view usage, int64_t now) {
  auto v = agents::activity::DecodeLenient(data);
  if (!v || !v->is_object()) return base::Fail("not JSON");
  auto u = base::ParseJson(usage);
  if (!u) return base::Fail("the answer's usage is not JSON");
  const std::string uuid = AsString(Path(*v, {"oauthAccount", "accountUuid"}));
  base::Json cache = base::Json::object();
  cache["fetchedAtMs"] = now;
  cache["accountUuid"] = uuid;
  cache["utilization"] = std::move(*u);
  (*v)["cachedUsageUtilization"] = std::move(cache);
  return ParseClaudeAccount(base::WriteJson(*v));
}

}  // namespace quillmere::agents::limits
