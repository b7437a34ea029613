/*
 * Picks the needed fields out of a JSON log line by scanning its raw bytes, dates replies by the
 * request behind them, and turns loose JSON and wording into times and dates. HeadOf drives the
 * scan: EachField walks the members, ValueEnd finds where a value stops, and RawText decodes the
 * strings that are wanted. Sends carries state from call to call, so user and request times must
 * be fed in before SentAt is asked about their reply. Readers that return a plain integer time use
 * 0 for no usable time.
 */
#include "agents/limits/readings.h"

#include <algorithm>
#include <cmath>

#include "agents/activity/lenient.h"
#include "core/base/format.h"

namespace quillmere::agents::limits {

void Recent::Put(const std::string& key, int64_t t) {
  // A known key gets its new time but keeps its old place, so eviction goes by first insertion,
  // not by last use.
  if (!at_.contains(key)) order_.push_back(key);
  at_[key] = t;
  while (order_.size() > limit_) {
    at_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<int64_t> Recent::Get(const std::string& key) const {
  auto it = at_.find(key);
  if (it == at_.end()) return std::nullopt;
  return it->second;
}

void Sends::Request(const std::string& id, int64_t at) {
  // Set even when the time is unusable: from then on SentAt dates replies by requests and no
  // longer by user_at.
  requests = true;
  if (at > 0) {
    request_at = at;
    if (!id.empty()) by_id.Put(id, at);
  }
}

int64_t Sends::SentAt(const std::string& request_ref, const std::vector<std::string>& keys) {
  // A reply already dated under one of its keys keeps that time, so later lines of the same reply
  // are unaffected by newer user or request times.
  for (const auto& k : keys) {
    if (k.empty()) continue;
    if (auto t = replies.Get(k)) return *t;
  }
  int64_t t = user_at;
  if (requests) {
    t = request_at;
    if (!request_ref.empty()) {
      // An id that is unknown or already evicted falls back to the latest request's time.
      if (auto r = by_id.Get(request_ref)) t = *r;
    }
  }
  // Storing the time under each non-empty key lets a later line that carries just one of them find
  // it.
  for (const auto& k : keys) {
    if (!k.empty()) replies.Put(k, t);
  }
  return t;
}

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t Skip(std::string_view s, size_t i) {
  while (i < s.size() && Space(s[i])) ++i;
  return i;
}

// Index of the closing quote of the string opening at i, or npos.
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      // Steps over the escaped character, so in "a\"b" the quote at index 3 is passed and the one
      // at index 5 closes the string.
      ++j;
    } else if (s[j] == '"') {
      return j;
    }
  }
  return std::string_view::npos;
}

}  // namespace

int64_t ValueEnd(std::string_view b, size_t start) {
  if (start >= b.size()) return -1;
  const char c = b[start];
  if (c == '"') {
    const size_t e = StringEnd(b, start);
    return e == std::string_view::npos ? -1 : int64_t(e + 1);
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t i = start; i < b.size(); ++i) {
      const char x = b[i];
      if (x == '"') {
        const size_t e = StringEnd(b, i);
        if (e == std::string_view::npos) return -1;
        // Jumps past the whole string, so brackets inside it don't change the depth.
        i = e;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        // Braces and brackets share one counter, so nesting is measured without checking that the
        // kinds match.
        if (depth == 1) return int64_t(i + 1);
        --depth;
      }
    }
    return -1;
  }
  // A bare value runs up to a blank, control byte, comma or closing bracket: "true}" from 0 gives
  // 4. An empty one gives -1.
  size_t i = start;
  while (i < b.size() && !(uint8_t(b[i]) <= 0x20 || b[i] == ',' || b[i] == ']' || b[i] == '}')) ++i;
  return i == start ? -1 : int64_t(i);
}

// Stops silently at the first malformed spot, so members before it have already been visited. Keys
// are passed undecoded, and one spelled with an escape won't equal its plain name.
void EachField(std::string_view s, const std::function<bool(std::string_view, std::string_view)>& visit) {
  size_t i = Skip(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  ++i;
  for (;;) {
    i = Skip(s, i);
    if (i >= s.size() || s[i] != '"') return;
    const size_t ke = StringEnd(s, i);
    if (ke == std::string_view::npos) return;
    const std::string_view key = s.substr(i + 1, ke - i - 1);
    i = Skip(s, ke + 1);
    if (i >= s.size() || s[i] != ':') return;
    i = Skip(s, i + 1);
    const int64_t ve = ValueEnd(s, i);
    if (ve < 0) return;
    if (!visit(key, s.substr(i, size_t(ve) - i))) return;
    i = Skip(s, size_t(ve));
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

std::string RawText(std::string_view raw) {
  if (raw.size() < 2 || raw[0] != '"') return "";
  // Without a backslash the text is just what lies between the quotes, which spares a JSON parse.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto v = base::ParseJson(raw);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

Head HeadOf(std::string_view line) {
  Head h;
  bool typed = false;
  std::string_view message;
  EachField(line, [&](std::string_view key, std::string_view value) {
    if (key == "type") {
      const std::string t = RawText(value);
      // Ends the scan at once for an unwanted type. As typed stays false, fields read before it
      // are dropped too.
      if (t != "user" && t != "system" && t != "assistant" && t != "api-request") return false;
      h.type = t;
      typed = true;
    } else if (key == "timestamp") {
      h.at = ParseTime(RawText(value)).value_or(0);
    } else if (key == "isApiErrorMessage") {
      h.api_error = value == "true";
    } else if (key == "requestId") {
      h.request_id = RawText(value);
    } else if (key == "requestRef") {
      h.request_ref = RawText(value);
    } else if (key == "id") {
      h.id = RawText(value);
    } else if (key == "message") {
      // Kept raw until the scan ends, because type may come after message.
      message = value;
    }
    return true;
  });
  if (!typed) return Head{};
  if (h.type == "assistant" && !message.empty()) {
    EachField(message, [&](std::string_view key, std::string_view value) {
      if (key == "model") h.model = RawText(value);
      if (key == "id") h.message_id = RawText(value);
      // Stops once both are found, so a long content member after them is not scanned.
      return h.model.empty() || h.message_id.empty();
    });
  }
  return h;
}

std::optional<base::Json> ReadObject(std::string_view bytes) {
  auto v = agents::activity::DecodeLenient(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Follows the keys one level at a time and yields null at the first missing one. The result points
// into v, so v must outlive it.
const base::Json* Path(const base::Json& v, std::initializer_list<std::string_view> keys) {
  const base::Json* at = &v;
  for (auto k : keys) {
    at = base::Member(*at, k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string AsString(const base::Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

std::optional<double> AsNumber(const base::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool AsTrue(const base::Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

int64_t AsTime(const base::Json* v) {
  auto n = AsNumber(v);
  // The bounds keep the cast within int64_t; a fraction is cut off.
  if (!n || *n < 1 || *n >= 1e15) return 0;
  return int64_t(*n);
}

std::optional<int64_t> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  // The epoch and earlier count as no time, in line with 0 meaning unknown.
  if (ms < 1) return std::nullopt;
  return ms;
}

int64_t Millis(double x) {
  // Written as a negated range so that NaN also ends up as 0.
  if (!(x > 0 && x < 1e15)) return 0;
  // Above 1e12 the value is taken as milliseconds, below as seconds: 1.7e9 and 1.7e12 both give
  // 1700000000000.
  if (x > 1e12) return int64_t(std::round(x));
  return int64_t(std::round(x * 1000));
}

namespace {
std::optional<int> Decimal(std::string_view s) {
  // Nine digits reach at most 999999999, which fits an int without overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

std::optional<std::pair<int, int>> Clock(std::string_view hour, std::string_view minute, std::string_view half) {
  auto h = Decimal(hour);
  if (!h || *h < 1 || *h > 12) return std::nullopt;
  int m = 0;
  if (!minute.empty()) {
    auto mm = Decimal(minute);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
  }
  int hh = *h;
  // On the 24-hour clock 3 pm becomes 15, 12 pm stays 12 and 12 am becomes 0. A half other than
  // "pm" is treated as morning.
  if (AsciiLower(half) == "pm") {
    if (hh != 12) hh += 12;
  } else if (hh == 12) {
    hh = 0;
  }
  return std::pair{hh, m};
}

std::optional<int> MonthOf(std::string_view word) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return std::nullopt;
  // Three letters decide, in either case, so "Sep", "Sept" and "September" all give 9.
  const std::string w = AsciiLower(word.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (w == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

bool IsDate(int64_t year, int month, int day) {
  // Checked first because month indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int n = month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
  return day <= n;
}

bool ContainsAny(std::string_view line, std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns) {
    if (line.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quillmere::agents::limits
