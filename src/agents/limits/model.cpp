/*
 * Holds the rules for limit windows, hits and alerts that the rest of the feature builds on.
 * Windows are known by text ids, from which their length, display name, order and the models they
 * cover are derived. Accounts, hits and alerts get ids hashed from what identifies them, so the
 * same event seen twice gets the same id, and Merge then joins the two sightings. The JSON
 * functions write and read these types, leaving out most fields that are zero, false or empty.
 */
#include "agents/limits/model.h"

#include <algorithm>
#include <cmath>

#include "agents/limits/readings.h"
#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/crypto/hash.h"

namespace quillmere::agents::limits {

std::string ToolName(std::string_view tool) {
  if (tool == kClaude) return "Claude Code";
  if (tool == kCodex) return "Codex";
  return std::string(tool);
}

base::Json ToJson(const Window& w) {
  base::Json j = base::Json::object();
  j["id"] = w.id;
  j["name"] = w.name;
  // Written even when zero, since an unused window is still a reading; a zero time means unknown
  // and is left out.
  j["percent"] = w.percent;
  if (w.resets_at != 0) j["resetsAt"] = w.resets_at;
  if (w.at != 0) j["at"] = w.at;
  if (w.early) j["early"] = true;
  return j;
}

base::Json ToJson(const Hit& h) {
  base::Json j = base::Json::object();
  j["id"] = h.id;
  j["account"] = h.account;
  j["window"] = h.window;
  j["name"] = h.name;
  j["at"] = h.at;
  if (h.last != 0) j["last"] = h.last;
  if (h.resets_at != 0) j["resetsAt"] = h.resets_at;
  j["source"] = h.source;
  if (h.credits) j["credits"] = true;
  if (h.over != 0) j["over"] = h.over;
  return j;
}

base::Json ToJson(const Alert& a) {
  base::Json j = base::Json::object();
  j["v"] = a.v;
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["at"] = a.at;
  j["from"] = a.from;
  base::Json acc = base::Json::object();
  acc["id"] = a.account.id;
  acc["tool"] = a.account.tool;
  acc["toolName"] = a.account.tool_name;
  if (!a.account.email.empty()) acc["email"] = a.account.email;
  if (!a.account.plan.empty()) acc["plan"] = a.account.plan;
  j["account"] = std::move(acc);
  j["window"] = base::Json{{"id", a.window.id}, {"name", a.window.name}};
  if (!a.hit.empty()) j["hit"] = a.hit;
  if (a.resets_at != 0) j["resetsAt"] = a.resets_at;
  if (a.percent != 0) j["percent"] = a.percent;
  if (a.credits) j["credits"] = true;
  return j;
}

namespace {

// Stored times and counts, held to the range a JSON number keeps exactly
// (2^53), so sums and differences of them never overflow.
int64_t Held(const base::Json& j, std::string_view key) {
  // Both bounds stay far inside int64_t, so adding or subtracting two held values cannot overflow.
  constexpr int64_t kMost = int64_t(1) << 53;
  return std::clamp<int64_t>(base::MemberInt(j, key), -kMost, kMost);
}

}  // namespace

// Anything but an object gives a default Window instead of an error; HitFrom and AlertFrom do the
// same.
Window WindowFrom(const base::Json& j) {
  if (!j.is_object()) return {};
  return Window{base::MemberText(j, "id"),      base::MemberText(j, "name"), base::MemberNumber(j, "percent"),
                Held(j, "resetsAt"), Held(j, "at"),    base::MemberFlag(j, "early")};
}

Hit HitFrom(const base::Json& j) {
  Hit h;
  if (!j.is_object()) return h;
  h.id = base::MemberText(j, "id");
  h.account = base::MemberText(j, "account");
  h.window = base::MemberText(j, "window");
  h.name = base::MemberText(j, "name");
  h.at = Held(j, "at");
  h.last = Held(j, "last");
  h.resets_at = Held(j, "resetsAt");
  h.source = base::MemberText(j, "source");
  h.credits = base::MemberFlag(j, "credits");
  h.over = Held(j, "over");
  return h;
}

Alert AlertFrom(const base::Json& j) {
  Alert a;
  if (!j.is_object()) return a;
  a.v = static_cast<int>(Held(j, "v"));
  a.id = base::MemberText(j, "id");
  a.kind = base::MemberText(j, "kind");
  a.at = Held(j, "at");
  a.from = base::MemberText(j, "from");
  // A missing or malformed account leaves the default one, and the other fields are still read.
  if (auto it = j.find("account"); it != j.end() && it->is_object()) {
    a.account = {base::MemberText(*it, "id"), base::MemberText(*it, "tool"), base::MemberText(*it, "toolName"),
                 base::MemberText(*it, "email"), base::MemberText(*it, "plan")};
  }
  if (auto it = j.find("window"); it != j.end() && it->is_object())
    a.window = {base::MemberText(*it, "id"), base::MemberText(*it, "name")};
  a.hit = base::MemberText(j, "hit");
  a.resets_at = Held(j, "resetsAt");
  a.percent = static_cast<int>(Held(j, "percent"));
  a.credits = base::MemberFlag(j, "credits");
  return a;
}

// The two well-known lengths get the ids used elsewhere here; others become minutes with an "m",
// so 90 gives "90m", which WindowMinutes reads back.
std::string WindowForMinutes(int64_t n) {
  if (n == 300) return "five_hour";
  if (n == 10080) return "seven_day";
  return std::to_string(n) + "m";
}

// Returns 0 for whatever is not digits followed by "m" or lies outside 1 to 525600. Callers take 0
// to mean that the id is no minutes id.
int64_t WindowMinutes(std::string_view id) {
  if (id.size() < 2 || id.back() != 'm') return 0;
  const std::string_view digits = id.substr(0, id.size() - 1);
  // Eighteen digits always fit in int64_t, so the loop below cannot overflow.
  if (digits.size() > 18) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n < 525601 ? n : 0;
}

// Milliseconds. Model windows such as "seven_day_opus" share the weekly length, "90m" gives
// 5400000, and any other id, "limit" included, falls back to five hours.
int64_t WindowLength(std::string_view id) {
  if (id.starts_with("seven_day")) return 604800000;
  if (const int64_t n = WindowMinutes(id); n > 0) return n * 60000;
  return 18000000;
}

namespace {

// Turns underscores into spaces. With every set, "big_model" becomes "Big Model"; without it, "Big
// model". Only ASCII letters are raised.
std::string Words(std::string_view s, bool every) {
  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find('_', start);
    std::string part(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!first) out += ' ';
    if ((every || first) && !part.empty() && part[0] >= 'a' && part[0] <= 'z') part[0] = char(part[0] - 'a' + 'A');
    out += part;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Exact ids come first, then the model prefixes, both 10 characters long: "seven_day_opus" gives
// "Weekly Opus". An id that fits no pattern is shown as its own words.
std::string WindowName(std::string_view id) {
  if (id == "five_hour") return "5-hour";
  if (id == "seven_day") return "Weekly";
  if (id == "limit") return "Usage limit";
  if (id.starts_with("seven_day_")) return "Weekly " + Words(id.substr(10), true);
  if (id.starts_with("five_hour_")) return "5-hour " + Words(id.substr(10), true);
  if (const int64_t n = WindowMinutes(id); n > 0) {
    // Days are tried before hours because every multiple of 1440 is also one of 60: 2880 gives
    // "2-day", 120 "2-hour" and 90 "90-minute".
    if (n % 1440 == 0) return base::Sprintf("%d-day", n / 1440);
    if (n % 60 == 0) return base::Sprintf("%d-hour", n / 60);
    return base::Sprintf("%d-minute", n);
  }
  return Words(id, false);
}

bool IsModelWindow(std::string_view id) {
  return id.size() >= 10 && (id.starts_with("seven_day_") || id.starts_with("five_hour_"));
}

namespace {
int Rank(std::string_view id) { return id == "five_hour" ? 0 : id == "seven_day" ? 1 : 2; }
}  // namespace

// Five-hour first, then weekly, then the rest by id. Equal ids compare false both ways, as
// std::sort needs.
bool WindowOrder(std::string_view a, std::string_view b) {
  const int ra = Rank(a), rb = Rank(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

void SortWindows(std::vector<Window>& windows) {
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return WindowOrder(a.id, b.id); });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A window that is not tied to a model covers every model, and the model "*" is covered by every
// window. Otherwise the first word after the prefix must occur in the model's name, ignoring case:
// "seven_day_opus" covers "claude-opus-4".
bool Covers(std::string_view model, std::string_view window) {
  if (!IsModelWindow(window) || model == "*") return true;
  std::string_view rest = window;
  if (rest.starts_with("seven_day_")) rest.remove_prefix(10);
  if (rest.starts_with("five_hour_")) rest.remove_prefix(10);
  const std::string_view family = rest.substr(0, rest.find('_'));
  // An empty family would be found in any name, so a bare "seven_day_" must be turned away here.
  if (family.empty()) return false;
  return AsciiLower(model).find(AsciiLower(family)) != std::string::npos;
}

double Percent(double x) {
  // NaN has to go first, as clamp would let it through. After that, 33.333 gives 33.3 and infinity
  // gives 1000.
  if (std::isnan(x)) return 0;
  x = std::clamp(x, 0.0, 1000.0);
  return std::round(x * 10) / 10;
}

// The first 8 bytes of the SHA-256 as 16 lowercase digits. The ids below are built on it, so a
// change here changes all of them.
std::string Hex16(std::string_view s) {
  const auto d = crypto::Sha256({base::AsBytes(s)});
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string AccountID(std::string_view tool, std::string_view key) {
  return std::string(tool) + ":" + Hex16(std::string(tool) + ":" + std::string(key));
}

std::string CodexKey(std::string_view user, std::string_view account) {
  return std::string(user) + "/" + std::string(account);
}

// Sightings of one limit may give slightly different reset times, so these are rounded to the
// nearest ten minutes: 1200000 and 1260000 both give "2". Without a reset time the hour of the
// sighting is used, and the "at" keeps the two forms from colliding.
std::string Bucket(int64_t resets_at, int64_t at) {
  if (resets_at > 0) return std::to_string((resets_at + 300000) / 600000);
  return "at" + std::to_string(at / 3600000);
}

// Without a reset time the bucket is constant, so the usage alert id does not change as time
// passes.
std::string UsageBucket(int64_t resets_at) { return resets_at > 0 ? Bucket(resets_at, 0) : "none"; }

std::string HitID(std::string_view account, std::string_view window, int64_t resets_at, int64_t at) {
  return "h" + Hex16(std::string(account) + "|" + std::string(window) + "|" + Bucket(resets_at, at));
}

// The threshold is part of the id, so crossing two thresholds in the same window gives two
// separate alerts.
std::string UsageAlertID(std::string_view account, std::string_view window, int64_t resets_at, int threshold) {
  return "a" + Hex16(base::Sprintf("usage|%s|%s|%s|%d", account, window, UsageBucket(resets_at), threshold));
}

std::string HitAlertID(std::string_view hit) { return "a" + Hex16("hit|" + std::string(hit)); }
// The suffix gives the same hit a second alert id, distinct from the one HitAlertID makes.
std::string HeldAlertID(std::string_view hit) { return "a" + Hex16("hit|" + std::string(hit) + "|held"); }

// Newest first; the id settles ties so that the order does not depend on the input.
void SortHits(std::vector<Hit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.id < b.id;
  });
}

// Joins a second sighting o of the same hit into h and returns whether h changed, which tells the
// caller if there is anything new.
bool Merge(Hit& h, const Hit& o) {
  const Hit before = h;
  const int64_t hs = LastSeen(h), os = LastSeen(o);
  bool credits = h.credits;
  // The later sighting decides about credits; when both are equally late, both must have them.
  if (os > hs) {
    credits = o.credits;
  } else if (os == hs) {
    credits = h.credits && o.credits;
  }
  // A stored "message" source is never lost, whichever sighting wins.
  const bool message = h.source == "message" || o.source == "message";
  // The earlier start wins, then the later reset, then the smaller id, so the choice is the same
  // whichever sighting comes first. The assignment replaces every field, which is why the values
  // needed below were taken beforehand.
  if (o.at < h.at || (o.at == h.at && o.resets_at > h.resets_at) ||
      (o.at == h.at && o.resets_at == h.resets_at && o.id < h.id)) {
    h = o;
  }
  if (message) h.source = "message";
  h.last = std::max(hs, os);
  h.over = std::max(before.over, o.over);
  // A sighting later than the recorded end means the hit was not over: with over at 100 and last
  // at 150, over goes back to 0.
  if (h.over < h.last) h.over = 0;
  h.credits = credits;
  return !(h == before);
}

std::string Capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

}  // namespace quillmere::agents::limits
