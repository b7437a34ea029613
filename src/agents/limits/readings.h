#pragma once
// What one agent log line, or one answer of an agent's program, says about
// usage limits, and the small readers the parsers share: a scanner of a JSON
// line's top-level members that decodes nothing, the pairing of a Claude Code
// reply with the request it answers, lenient JSON, times and clock wordings.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/limits/model.h"
#include "agents/limits/zone.h"
#include "core/base/error.h"
#include "core/base/json_members.h"

namespace quillmere::agents::limits {

struct Reading {
  std::string kind;  // "ok", "hit", "reset", "usage", "limit", "meta"; "" says nothing
  int64_t at = 0;
  std::string window;
  int64_t resets_at = 0;
  std::string user, account;
  std::vector<Window> windows;
  bool credits = false;
  std::string model;
};

struct Head {
  std::string type;
  int64_t at = 0;
  bool api_error = false;
  std::string model, message_id, request_id, id, request_ref;
};

// A bounded table of keys to times that keeps insertion order.
class Recent {
 public:
  explicit Recent(size_t limit) : limit_(limit) {}
  void Put(const std::string& key, int64_t t);
  std::optional<int64_t> Get(const std::string& key) const;

 private:
  size_t limit_;
  std::map<std::string, int64_t> at_;
  std::vector<std::string> order_;
};

// The request pairing of one Claude Code transcript.
struct Sends {
  int64_t request_at = 0;
  bool requests = false;
  int64_t user_at = 0;
  Recent by_id{16};
  Recent replies{64};

  void User(int64_t at) { user_at = at; }
  void Request(const std::string& id, int64_t at);
  int64_t SentAt(const std::string& request_ref, const std::vector<std::string>& keys);
};

Head HeadOf(std::string_view line);
// visit(raw key, raw value) per top-level member while it answers true.
void EachField(std::string_view object, const std::function<bool(std::string_view, std::string_view)>& visit);
// The index just past the value at start, or -1.
int64_t ValueEnd(std::string_view bytes, size_t start);
// A raw JSON string value as text; "" for anything else.
std::string RawText(std::string_view raw);

std::optional<base::Json> ReadObject(std::string_view bytes);
const base::Json* Path(const base::Json& v, std::initializer_list<std::string_view> keys);
std::string AsString(const base::Json* v);
std::optional<double> AsNumber(const base::Json* v);
bool AsTrue(const base::Json* v);
int64_t AsTime(const base::Json* v);

std::optional<int64_t> ParseTime(std::string_view text);
int64_t Millis(double x);
std::optional<std::pair<int, int>> Clock(std::string_view hour, std::string_view minute, std::string_view half);
std::optional<int> MonthOf(std::string_view word);
bool IsDate(int64_t year, int month, int day);
bool ContainsAny(std::string_view line, std::initializer_list<std::string_view> patterns);

// Claude Code.
struct ClaudeAccount {
  std::string id, key, email, plan;
  std::vector<Window> windows;
  std::vector<std::string> idle;
  bool credits = false;
  int64_t login_at = 0, cache_at = 0;
};

std::optional<Reading> ParseClaudeLine(std::string_view line, const ZonePtr& zone);
ZonePtr NamedZone(std::string_view line);
base::Result<std::optional<ClaudeAccount>> ParseClaudeAccount(std::string_view data);
base::Result<std::optional<ClaudeAccount>> ClaudeWithUsage(std::string_view data, std::string_view usage, int64_t now);
int64_t ResetTime(std::string_view phrase, int64_t at, const ZonePtr& zone);
std::string WindowFromWords(std::string_view text);
bool IsLimitWords(std::string_view text);
std::string IdPart(std::string_view name);

// Codex.
struct CodexAccount {
  std::string id, user, account, email, plan;
};

std::optional<Reading> ParseCodexLine(std::string_view line, const ZonePtr& zone);
std::optional<Reading> ParseCodexRateLimits(std::string_view answer, int64_t at);
// Never quotes the file or its token in an error.
base::Result<std::optional<CodexAccount>> ParseCodexAuth(std::string_view data);
int64_t TryAgain(std::string_view message, int64_t at, const ZonePtr& zone);

}  // namespace quillmere::agents::limits
