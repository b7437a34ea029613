#pragma once
// The vocabulary of usage limits: an account's windows, its limit hits and the
// alerts phones receive, with the pure rules on them (ids, names, order,
// lengths, ten-minute reset slots, percentage rounding). Every time is a count
// of Unix milliseconds; 0 is a time that was not given.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace quillmere::agents::limits {

inline constexpr std::string_view kClaude = "claude-code";
inline constexpr std::string_view kCodex = "codex";

std::string ToolName(std::string_view tool);

struct Window {
  std::string id, name;
  double percent = 0;
  int64_t resets_at = 0, at = 0;
  bool early = false;
  bool operator==(const Window&) const = default;
};

struct WindowRef {
  std::string id, name;
};

struct AccountRef {
  std::string id, tool, tool_name, email, plan;
};

struct Hit {
  std::string id, account, window, name;
  int64_t at = 0, last = 0, resets_at = 0;
  std::string source;  // "usage" or "message"
  bool credits = false;
  int64_t over = 0;
  bool operator==(const Hit&) const = default;
};

struct Alert {
  int v = 1;
  std::string id, kind;  // "hit" or "usage"
  int64_t at = 0;
  std::string from;
  AccountRef account;
  WindowRef window;
  std::string hit;
  int64_t resets_at = 0;
  int percent = 0;
  bool credits = false;
};

struct ToolState {
  std::string state, message;
  bool operator==(const ToolState&) const = default;
};

struct Use {
  std::string account, tool, window;
  double percent = 0;
  int64_t at = 0;
};

// The records as the store file writes them (fields in order, empty ones left out).
base::Json ToJson(const Window& w);
base::Json ToJson(const Hit& h);
base::Json ToJson(const Alert& a);
Window WindowFrom(const base::Json& j);
Hit HitFrom(const base::Json& j);
Alert AlertFrom(const base::Json& j);

std::string WindowForMinutes(int64_t n);
// The length in minutes of an "<n>m" id; 0 when it has none.
int64_t WindowMinutes(std::string_view id);
int64_t WindowLength(std::string_view id);
std::string WindowName(std::string_view id);
bool IsModelWindow(std::string_view id);
bool WindowOrder(std::string_view a, std::string_view b);
void SortWindows(std::vector<Window>& windows);
bool Covers(std::string_view model, std::string_view window);
std::string AsciiLower(std::string_view s);
double Percent(double x);
inline double ShownPercent(double x) { return Percent(x); }
std::string Hex16(std::string_view s);
std::string AccountID(std::string_view tool, std::string_view key);
std::string CodexKey(std::string_view user, std::string_view account);
std::string Bucket(int64_t resets_at, int64_t at);
std::string UsageBucket(int64_t resets_at);
std::string HitID(std::string_view account, std::string_view window, int64_t resets_at, int64_t at);
std::string UsageAlertID(std::string_view account, std::string_view window, int64_t resets_at, int threshold);
std::string HitAlertID(std::string_view hit);
std::string HeldAlertID(std::string_view hit);
inline int64_t LastSeen(const Hit& h) { return h.at > h.last ? h.at : h.last; }
void SortHits(std::vector<Hit>& hits);
// Folds a new sighting o of the same hit into h; whether h changed.
bool Merge(Hit& h, const Hit& o);
std::string Capitalised(std::string_view s);
// Rounds to the nearest whole minute, halves upward.
inline int64_t ToMinute(int64_t t) { return t == 0 ? 0 : (t + 30000) / 60000 * 60000; }

}  // namespace quillmere::agents::limits
