/*
 * Checks the scanner, the reply pairing, the time helpers and the Claude Code and Codex parsers
 * against literal log lines and account files. Most parser cases sit in tables whose rows pair a
 * line with the reading it must give, where an empty kind means that no reading may come back.
 * Expected times are built in Berlin local time by BerlinMs, while Stamp writes the same instants
 * into the lines in UTC, so the tests don't depend on the machine's own zone.
 */
#include "agents/limits/readings.h"

#include <gtest/gtest.h>

#include "agents/limits/testing.h"

namespace quillmere::agents::limits {
namespace {

// Unix answers in seconds for a Berlin wall-clock time, daylight saving included; the factor turns
// it into the milliseconds that readings use.
int64_t BerlinMs(int y, int mo, int d, int h, int mi, int s = 0) {
  return IanaZone("Europe/Berlin")->Unix(y, mo, d, h, mi, s) * 1000;
}

// Splits the milliseconds into whole seconds for the civil date and a three-digit remainder, so
// ParseTime can get the same instant back. Expects a time that isn't negative.
std::string Stamp(int64_t ms) {
  const Civil c = CivilFromUnix(ms / 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", (long long)c.year, c.month, c.day, c.hour,
                c.minute, c.second, int(ms % 1000));
  return buf;
}

TEST(Scanner, HeadsAndPairing) {
  struct Case {
    const char* line;
    const char* type;
    const char* model;
    const char* message_id;
  };
  // The rows cover leading blanks, an unwanted type that empties the whole head, an array in place
  // of an object, an escaped key that must not match "type", braces inside a string that must not
  // end the object, and a message that is plain text and so has no model or id.
  const Case cases[] = {
      {R"(  {"type":"assistant","message":{"id":"m1","model":"x"}})", "assistant", "x", "m1"},
      {R"({"timestamp":"2025-06-01T10:00:00Z","type":"summary","message":{"model":"x"}})", "", "", ""},
      {R"(["type","user"])", "", "", ""},
      {R"({"t\u0079pe":"user"})", "", "", ""},
      {R"({"type":"assistant","message":{"content":"}{","model":"y","id":"m2"}})", "assistant", "y", "m2"},
      {R"({"type":"assistant","message":"text"})", "assistant", "", ""},
  };
  for (const auto& c : cases) {
    const Head h = HeadOf(c.line);
    EXPECT_EQ(h.type, c.type) << c.line;
    EXPECT_EQ(h.model, c.model) << c.line;
    EXPECT_EQ(h.message_id, c.message_id) << c.line;
  }
  // The raw value is compared with its quotes still on, so the string "true" is not the boolean.
  EXPECT_FALSE(HeadOf(R"({"type":"assistant","isApiErrorMessage":"true"})").api_error);
  EXPECT_TRUE(HeadOf(R"({"type":"assistant","isApiErrorMessage":true})").api_error);

  Sends s;
  EXPECT_EQ(s.SentAt("", {"m0"}), 0);  // nothing known yet
  s.User(100);
  // Files the time 100 under both m1 and r1.
  EXPECT_EQ(s.SentAt("", {"m1", "r1"}), 100);
  s.User(200);
  EXPECT_EQ(s.SentAt("", {"m1"}), 100);  // a later line of the same reply
  // The table holds 16 ids, so the seventeenth, q16, pushes out q0. The last request's time is
  // then 1016.
  for (int i = 0; i < 17; ++i) s.Request("q" + std::to_string(i), 1000 + i);
  EXPECT_EQ(s.SentAt("q16", {"m2"}), 1016);
  EXPECT_EQ(s.SentAt("q0", {"m3"}), 1016);  // forgotten: the last request's time
}

TEST(Scanner, TimesAndClock) {
  // The second time is 10:00:00.999 in UTC, 999 ms after the first, so both fall in the same
  // minute.
  EXPECT_EQ(ParseTime("2025-06-01T10:00:00Z").value() / 60000, ParseTime("2025-06-01T12:00:00.999+02:00").value() / 60000);
  // Zero milliseconds is below the smallest accepted time.
  EXPECT_FALSE(ParseTime("1970-01-01T00:00:00Z"));
  // The same instant given in seconds and in milliseconds must agree.
  EXPECT_EQ(Millis(1.7e9), 1700000000000);
  EXPECT_EQ(Millis(1.7e12), 1700000000000);
  EXPECT_EQ(Millis(0), 0);
  EXPECT_EQ(Millis(2e15), 0);
  // Twelve is the special hour: 12 am is hour 0, while 12 pm stays 12.
  EXPECT_EQ(Clock("12", "", "am"), (std::pair{0, 0}));
  EXPECT_EQ(Clock("12", "30", "PM"), (std::pair{12, 30}));
  EXPECT_FALSE(Clock("13", "", "pm"));
  EXPECT_FALSE(Clock("5", "60", "am"));
  EXPECT_TRUE(IsDate(2024, 2, 29));
  EXPECT_FALSE(IsDate(2025, 2, 29));
  EXPECT_EQ(MonthOf("Sept"), 9);
}

TEST(ClaudeReadings, LinesTable) {
  const auto berlin = IanaZone("Europe/Berlin");
  const int64_t ten = BerlinMs(2025, 6, 10, 10, 0);
  // The two escaped bytes are the UTF-8 form of the middle dot that separates the message from its
  // reset wording.
  const std::string limit_msg =
      "Claude AI usage limit reached \xC2\xB7 continuing automatically at 3pm (Europe/Berlin).";
  const auto system = [](int64_t at, const std::string& content) {
    return R"({"type":"system","subtype":"informational","timestamp":")" + Stamp(at) + R"(","content":")" + content + "\"}";
  };
  // The extra text is spliced in as further members after the timestamp, so it must be empty or
  // begin with a comma.
  const auto api = [](int64_t at, const std::string& extra, const std::string& text) {
    return R"({"type":"assistant","isApiErrorMessage":true,"timestamp":")" + Stamp(at) + "\"" + extra +
           R"(,"message":{"content":[{"type":"text","text":")" + text + "\"}]}}";
  };
  struct Case {
    std::string line;
    const char* kind;
    const char* window;
    int64_t resets;
  };
  // In seconds; the table also feeds it in multiplied by 1000 and expects the same reset from
  // both.
  const int64_t t = 1760000000;
  // A bare clock time means its next occurrence, with some slack: "3pm" seen at 15:00:30 is still
  // that day's, but seen at 15:02 it is tomorrow's. A date without a year works alike: "Jan 5"
  // seen on January 2 is in 2025, seen on February 6 in 2026. An unknown zone or an impossible
  // date such as Feb 30 still gives a hit, with reset 0. A plain assistant line gives "ok" only
  // with a timestamp and a model other than "<synthetic>".
  const Case cases[] = {
      {system(ten, limit_msg), "hit", "limit", BerlinMs(2025, 6, 10, 15, 0)},
      {system(BerlinMs(2025, 6, 10, 15, 2), limit_msg), "hit", "limit", BerlinMs(2025, 6, 11, 15, 0)},
      {system(BerlinMs(2025, 6, 10, 15, 0, 30), limit_msg), "hit", "limit", BerlinMs(2025, 6, 10, 15, 0)},
      {system(ten, "Claude AI usage limit reached \xC2\xB7 continuing automatically at 3pm (Mars/Olympus)."), "hit",
       "limit", 0},
      {system(ten, "Usage limit reset for you"), "reset", "", 0},
      {R"({"type":"user","usageLimitNote":"release","timestamp":")" + Stamp(ten) + "\"}", "reset", "", 0},
      {api(ten, "", "Claude AI usage limit reached|" + std::to_string(t)), "hit", "five_hour", t * 1000},
      {api(ten, "", "Claude AI usage limit reached|" + std::to_string(t * 1000)), "hit", "five_hour", t * 1000},
      {api(ten, R"(,"apiErrorParams":{"rate_limit_info":{"status":"rejected","rateLimitType":"seven_day_overage_included","resetsAt":)" +
                    std::to_string(t) + "}}",
           "something"),
       "hit", "seven_day_fable", t * 1000},
      {api(ten, R"(,"quotaLimits":{"status":"rejected"})", "nothing of note"), "hit", "limit", 0},
      {api(ten, "", "Overloaded"), "", "", 0},
      {api(BerlinMs(2025, 1, 2, 9, 0), "", "You've hit your Opus weekly limit \xC2\xB7 resets Jan 5, 3pm"), "hit",
       "seven_day_opus", BerlinMs(2025, 1, 5, 15, 0)},
      {api(BerlinMs(2025, 2, 6, 9, 0), "", "You've hit your Opus weekly limit \xC2\xB7 resets Jan 5, 3pm"), "hit",
       "seven_day_opus", BerlinMs(2026, 1, 5, 15, 0)},
      {api(BerlinMs(2025, 6, 1, 4, 59, 30), "", "You've hit your limit \xC2\xB7 resets 5 am"), "hit", "limit",
       BerlinMs(2025, 6, 1, 5, 0)},
      {api(BerlinMs(2025, 6, 1, 5, 1, 30), "", "You've hit your session limit \xC2\xB7 resets 5 am"), "hit",
       "five_hour", BerlinMs(2025, 6, 2, 5, 0)},
      {api(ten, "", "You've hit your limit \xC2\xB7 resets Feb 30, 3pm"), "hit", "limit", 0},
      {R"({"type":"assistant","timestamp":")" + Stamp(ten) + R"(","message":{"model":"<synthetic>"}})", "", "", 0},
      {R"({"type":"assistant","timestamp":")" + Stamp(ten) + R"(","message":{"model":"claude-opus-4-1"}})", "ok", "", 0},
      {R"({"type":"assistant","message":{"model":"claude-opus-4-1"}})", "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseClaudeLine(c.line, berlin);
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(r) << c.line;
      // Moves on before the checks below, which would dereference an empty result.
      continue;
    }
    // ASSERT leaves the test here when there is no reading, so r is not dereferenced empty.
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->window, c.window) << c.line;
    EXPECT_EQ(r->resets_at, c.resets) << c.line;
  }
  // A zone name may have more than one slash and an underscore; a name of the right shape that is
  // no real zone gives null.
  EXPECT_EQ(NamedZone(R"(x (America/Argentina/Buenos_Aires) y)")->Name(), "America/Argentina/Buenos_Aires");
  EXPECT_FALSE(NamedZone("(Mars/Base)"));
}

TEST(ClaudeReadings, AccountFileAndUsageCache) {
  // The cached usage belongs to the signed-in account. It mixes null windows given by name with a
  // list of limits, so both forms have to be merged into one set.
  const std::string file = R"({"oauthAccount":{"accountUuid":"u-1","emailAddress":"a@example.com",
    "planDisplayName":"Max","profileFetchedAt":1750000000000},
    "cachedUsageUtilization":{"accountUuid":"u-1","fetchedAtMs":1750000100000,"utilization":{
      "five_hour":null,"seven_day_opus":null,
      "limits":[{"kind":"weekly_all","percent":40,"resets_at":"2025-06-20T10:00:29Z"},
                {"kind":"weekly_scoped","percent":12.5,"scope":{"model":{"display_name":"Claude Sonnet 4.1"}}},
                {"kind":"weekly_scoped","percent":0,"scope":{"model":{"display_name":"Opus"}}}],
      "extra_usage":{"is_enabled":true}}}})";
  auto a = ParseClaudeAccount(file);
  // Two layers are checked: the parse succeeded, and it found an account.
  ASSERT_TRUE(a && *a);
  const ClaudeAccount& acc = **a;
  EXPECT_EQ(acc.id, AccountID("claude-code", "u-1"));
  EXPECT_EQ(acc.login_at, 1750000000000);
  EXPECT_EQ(acc.cache_at, 1750000100000);
  // The null five_hour still counts as a window at 0 percent, weekly_all becomes seven_day, and
  // the scoped Sonnet limit gets an id made from its display name. Opus, null in one place and 0
  // percent in the other, is listed once under idle instead.
  ASSERT_EQ(acc.windows.size(), 3u);
  EXPECT_EQ(acc.windows[0].id, "five_hour");
  EXPECT_EQ(acc.windows[0].percent, 0);
  EXPECT_EQ(acc.windows[1].id, "seven_day");
  EXPECT_EQ(acc.windows[1].percent, 40);
  // Reset times go to the nearest minute: 10:00:29 falls back to 10:00, and 10:00:31 further down
  // moves up to 10:01.
  EXPECT_EQ(acc.windows[1].resets_at, ParseTime("2025-06-20T10:00:00Z").value());
  EXPECT_EQ(acc.windows[2].id, "seven_day_claude_sonnet_4_1");
  EXPECT_EQ(acc.idle, (std::vector<std::string>{"seven_day_opus"}));
  EXPECT_TRUE(acc.credits);

  // The cache names u-1 but the sign-in is u-2, so its windows and fetch time must not be credited
  // to the account.
  auto other = ParseClaudeAccount(R"({"oauthAccount":{"accountUuid":"u-2"},
    "cachedUsageUtilization":{"accountUuid":"u-1","fetchedAtMs":5,"utilization":{"five_hour":null}}})");
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE((*other)->windows.empty());
  EXPECT_EQ((*other)->cache_at, 0);
  // Broken JSON is an error, whereas a valid file with no sign-in succeeds and holds no account;
  // hence the extra dereference on the next check.
  EXPECT_FALSE(ParseClaudeAccount("{nope"));
  EXPECT_FALSE(*ParseClaudeAccount("{}"));

  auto asked = ClaudeWithUsage(R"({"oauthAccount":{"accountUuid":"u-3"}})",
                               R"({"five_hour":{"utilization":55,"resets_at":"2025-06-20T10:00:31Z"}})", 99);
  ASSERT_TRUE(asked && *asked);
  ASSERT_EQ((*asked)->windows.size(), 1u);
  EXPECT_EQ((*asked)->windows[0].percent, 55);
  EXPECT_EQ((*asked)->windows[0].resets_at, ParseTime("2025-06-20T10:01:00Z").value());
  // The time passed in as now becomes the time of the usage.
  EXPECT_EQ((*asked)->cache_at, 99);
}

// Builds a token of three dot-joined parts in which just the middle one, the encoded payload,
// varies.
std::string Jwt(const std::string& payload) { return "eyJhbGciOiJub25lIn0." + testing::Base64Url(payload) + ".c2ln"; }

TEST(CodexReadings, LinesTable) {
  const auto berlin = IanaZone("Europe/Berlin");
  // Ten past three, so that "3:05 PM" has already gone by in the cases below.
  const int64_t at = BerlinMs(2025, 6, 10, 15, 10);
  const auto event = [](int64_t t, const std::string& payload) {
    return R"({"timestamp":")" + Stamp(t) + R"(","type":"event_msg","payload":)" + payload + "}";
  };
  const auto error = [&](int64_t t, const std::string& message) {
    return event(t, R"({"type":"error","codex_error_info":"usage_limit_exceeded","message":")" + message + "\"}");
  };
  struct Case {
    std::string line;
    const char* kind;
    int64_t resets;
  };
  // 3 hours 20 minutes is 12000 seconds, hence 12000000 ms after the line's time; the fractional
  // "1.5 hours" gives no reset. "3:05 PM" seen at 15:10 means the next day, but seen at 15:05:30
  // it is still the same day's. The escaped bytes are a narrow no-break space, which must work
  // like a plain one. An error whose info is an object, a token_count without a timestamp, and
  // "rate_limits" appearing merely as a value give no reading, while session_meta needs no
  // timestamp.
  const Case cases[] = {
      {error(at, "You've hit your usage limit. Try again in 3 hours 20 minutes."), "limit", at + 12000000},
      {error(at, "You've hit your usage limit. Try again in 1.5 hours."), "limit", 0},
      {error(at, "Limit. Please try again at 3:05 PM."), "limit", BerlinMs(2025, 6, 11, 15, 5)},
      {error(BerlinMs(2025, 6, 10, 15, 5, 30), "Limit. Please try again at 3:05\xE2\x80\xAFPM."), "limit",
       BerlinMs(2025, 6, 10, 15, 5)},
      {error(at, "Limit. Try again at Sep 20th, 2025 3:05 PM."), "limit", BerlinMs(2025, 9, 20, 15, 5)},
      {error(at, "Limit. Try again at Feb 30, 2025 3:05 PM."), "limit", 0},
      {event(at, R"({"type":"error","codex_error_info":{"other":1},"message":"boom"})"), "", 0},
      {R"({"type":"session_meta","payload":{"creator_user_id":"u","creator_account_id":"a"}})", "meta", 0},
      {R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":1,"window_minutes":300}}}})",
       "", 0},
      {R"({"type":"event_msg","timestamp":"2025-06-01T00:00:00Z","payload":{"type":"other","x":"rate_limits"}})", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseCodexLine(c.line, berlin);
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->resets_at, c.resets) << c.line;
  }
  const int64_t T = 1760000000;
  // The secondary window is written first and counts its reset in seconds from the line's time,
  // while the primary one names an absolute time in seconds.
  auto usage = ParseCodexLine(
      event(at, R"({"type":"token_count","rate_limits":{"secondary":{"used_percent":10,"window_minutes":10080,"resets_in_seconds":3600},
        "primary":{"used_percent":42.25,"window_minutes":300,"resets_at":)" +
                    std::to_string(T) + R"(},"credits":{"has_credits":false,"unlimited":true}}})"),
      berlin);
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->windows.size(), 2u);
  // The shorter primary window comes first whatever the order in the JSON.
  EXPECT_EQ(usage->windows[0].id, "five_hour");
  // Percentages are kept to one decimal, so 42.25 becomes 42.3.
  EXPECT_EQ(usage->windows[0].percent, 42.3);
  EXPECT_EQ(usage->windows[0].resets_at, T * 1000);
  // 3600 seconds after the line's own time.
  EXPECT_EQ(usage->windows[1].resets_at, at + 3600000);
  // Unlimited is enough on its own, though has_credits is false.
  EXPECT_TRUE(usage->credits);
  // Limits filed under another limit_id are not taken as the account's usage.
  EXPECT_FALSE(ParseCodexLine(event(at, R"({"type":"token_count","rate_limits":{"limit_id":"other","primary":{"used_percent":1,"window_minutes":300}}})"), berlin));
  // A length of 90.7 minutes is cut to 90 and, having no usual name, gives the id "90m". A
  // percentage over 100 is kept as it is, and the window of length 0 is dropped.
  auto odd = ParseCodexLine(event(at, R"({"type":"token_count","rate_limits":{"primary":{"used_percent":130,"window_minutes":90.7},"secondary":{"used_percent":-5,"window_minutes":0}}})"), berlin);
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->windows.size(), 1u);
  EXPECT_EQ(odd->windows[0].id, "90m");
  EXPECT_EQ(odd->windows[0].percent, 130);

  // The program's answer spells its members in camel case and carries no time, so the caller
  // passes one in.
  auto answer = ParseCodexRateLimits(R"({"primary":{"usedPercent":5,"windowDurationMins":300,"resetsAt":)" + std::to_string(T) + "}}", 7);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->windows.size(), 1u);
  EXPECT_EQ(answer->windows[0].percent, 5);
}

TEST(CodexReadings, SignInFileNeverQuotesItsToken) {
  const std::string claim = R"({"email":"c@example.com","https://issuer.example/auth":{"user_id":"user-9","chatgpt_plan_type":"plus"}})";
  // The user and plan sit inside the token's payload, while the account id stands beside the
  // token; the resulting id joins user and account.
  const std::string file = R"({"tokens":{"id_token":")" + Jwt(claim) + R"(","account_id":"acct-7","access_token":"secret-xyz"}})";
  auto a = ParseCodexAuth(file);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->user, "user-9");
  EXPECT_EQ((*a)->account, "acct-7");
  EXPECT_EQ((*a)->plan, "Plus");
  EXPECT_EQ((*a)->id, AccountID("codex", "user-9/acct-7"));
  // With neither a user id nor an account id the file reads without error but yields no account. A
  // token that isn't in three parts ends the same way.
  EXPECT_FALSE(*ParseCodexAuth(R"({"tokens":{"id_token":")" + Jwt(R"({"email":"x"})") + "\"}}"));
  EXPECT_FALSE(*ParseCodexAuth(R"({"tokens":{"id_token":"onlyonepart"}})"));
  // The JSON breaks off after the token, so the parse must fail, and its message must not repeat
  // any of the text it stopped in.
  auto broken = ParseCodexAuth(R"({"tokens":{"id_token":"secret-token-value", )");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::agents::limits
