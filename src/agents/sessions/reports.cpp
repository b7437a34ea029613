/*
 * Turns the small JSON files kept about running agents into Reports of what each session is doing.
 * Sources picks the files for a session, and Read parses them with ParseStatus or ParseHook,
 * keeping the result in a cache until the file or the process start time changes. Newest chooses
 * between two reports by time, and Prune drops what belongs to processes that are gone. Apart from
 * that, StrictObject splits an object into a map from key to JSON text, which StrictString and
 * StrictNumber then decode.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agents/sessions/engine.h"
#include "core/base/files.h"
#include "core/base/home.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::sessions {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An agent's time in Unix milliseconds; one that no clock holds reads as `fallback`.
Time FromMillis(double ms, Time fallback = {}) {
  return base::CheckedUnixTime<std::chrono::milliseconds>(ms).value_or(fallback);
}

// The first n Unicode characters of s.
std::string Cut(std::string_view s, size_t n) {
  // The lead byte tells how many bytes a character takes: for "aüb" and n = 2 the index goes 0, 1,
  // 3, so the cut never splits the ü. A last character that is itself cut short can push i past
  // the end, hence the min below.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// File times run on a clock of their own; they are moved to the system clock so that they compare
// with the times inside the reports.
Time FileTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<Duration>(fs::file_time_type::clock::to_sys(t));
}

// The process id in a file name, or 0 when there is none: "1234.json" and "1234" give 1234,
// "12a.json" and ".json" give 0. At most nine digits are taken, which keeps std::stoi within an
// int.
int PidOf(const fs::path& path) {
  std::string name = base::PathText(path.filename());
  if (name.size() > 4 && name.ends_with(".json")) name.resize(name.size() - 5);
  if (name.empty() || name.size() > 9) return 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stoi(name);
}

}  // namespace

// The variable names the whole folder, so home plays no part once it is set.
fs::path ClaudeDir(const fs::path& home) {
  const std::string v = base::EnvText("CLAUDE_CONFIG_DIR");
  return v.empty() ? home / ".claude" : base::PathFromText(v);
}
fs::path CodexDir(const fs::path& home) {
  const std::string v = base::EnvText("CODEX_HOME");
  return v.empty() ? home / ".codex" : base::PathFromText(v);
}

std::optional<Report> ParseStatus(std::string_view bytes, Time file_time, double start) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  // startedAt is in milliseconds, start in seconds. A file left by an earlier process with the
  // same id is refused this way: 1700000121000 against 1700000000 is 121 s apart, over the limit.
  // With either time missing the check is skipped.
  if (auto started = base::FindNumber(*j, "startedAt");
      started && start > 0 && std::abs(*started / 1000 - start) > 120) {
    return std::nullopt;
  }
  Report r;
  r.via = "status";
  r.at = file_time;
  r.session_id = base::MemberText(*j, "sessionId");
  r.folder = base::MemberText(*j, "cwd");
  r.mode = base::MemberText(*j, "kind");
  // The time of the status itself comes first, then that of the last update, then the file's own.
  if (auto at = base::FindNumber(*j, "statusUpdatedAt")) {
    r.at = FromMillis(*at, file_time);
  } else if (auto up = base::FindNumber(*j, "updatedAt")) {
    r.at = FromMillis(*up, file_time);
  }
  const std::string status = base::MemberText(*j, "status"), why = base::MemberText(*j, "waitingFor");
  if (status == "busy" || status == "shell") {
    r.kind = "working";
  } else if (status == "idle") {
    r.kind = "idle";
  } else if (status == "waiting") {
    r.kind = "waiting";
    // An open dialog counts as idle, not waiting. A reason not listed here stays waiting, with
    // waiting_for left unset.
    if (why == "dialog open") {
      r.kind = "idle";
    } else if (why == "input needed") {
      r.waiting_for = "question";
    } else if (why == "goal proposal" || why == "worker request" || why == "sandbox request" ||
               why == "permission prompt") {
      r.waiting_for = "permission";
    }
  } else {
    // An unknown status gives no report at all rather than a guessed kind.
    return std::nullopt;
  }
  r.title = Cut(base::TrimSpace(base::MemberText(*j, "name")), 80);
  return r;
}

std::optional<Report> ParseHook(std::string_view bytes, Time, double start) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  // Here both times are in seconds, so the two are compared as they are, and more tightly than in
  // ParseStatus.
  if (auto s = base::FindNumber(*j, "start"); s && start > 0 && std::abs(*s - start) > 2) return std::nullopt;
  Report r;
  r.via = "hook";
  // A missing time reads as 0, the Unix epoch, so Newest prefers any report with a later time.
  r.at = FromMillis(base::FindNumber(*j, "at").value_or(0));
  r.transcript = base::MemberText(*j, "transcript");
  r.session_id = base::MemberText(*j, "session");
  const std::string state = base::MemberText(*j, "state");
  if (state == "done" || state == "idle" || state == "ended" || state == "error" || state == "working") {
    r.kind = state;
  } else if (state == "waiting") {
    r.kind = "waiting";
    r.waiting_for = base::MemberText(*j, "waitingFor");
  } else {
    return std::nullopt;
  }
  return r;
}

std::optional<Report> Newest(const std::optional<Report>& a, const std::optional<Report>& b) {
  // On equal times a wins; when a is empty the answer is b, even if b is empty too.
  if (!a || (b && b->at > a->at)) return b;
  return a;
}

std::optional<std::map<std::string, std::string>> StrictObject(std::string_view bytes) {
  if (!base::IsValidUtf8(bytes)) return std::nullopt;
  // Duplicate keys and trailing text are refused by walking the object with
  // the reader's SAX interface, which sees every key as written.
  struct Walk : nlohmann::json_sax<base::Json> {
    int depth = 0;
    bool bad = false;
    std::vector<std::string> keys;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    // Outside an object a string sets bad and stops the walk, since the assignment yields true and
    // is negated. Bare numbers, booleans and null pass here and are refused by the is_object check
    // after the walk.
    bool string(string_t&) override { return depth > 0 || !(bad = true); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      if (depth == 0 && !keys.empty()) bad = true;
      ++depth;
      return !bad;
    }
    bool key(string_t& k) override {
      // Depth 1 is the outer object, so a nested object may use a name again: {"a":1,"b":{"a":2}}
      // passes, {"a":1,"a":2} does not.
      if (depth == 1) {
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return !(bad = true);
        keys.push_back(k);
      }
      return true;
    }
    bool end_object() override { return --depth >= 0; }
    bool start_array(std::size_t) override { return depth > 0 || !(bad = true); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } walk;
  if (!base::Json::sax_parse(bytes, &walk) || walk.bad) return std::nullopt;
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Values stay JSON text, so a string keeps its quotes: {"a":"x","b":1} gives "x" with quotes and
  // 1 without. StrictString and StrictNumber tell the types apart by that first character.
  for (auto it = j->begin(); it != j->end(); ++it) out[it.key()] = base::WriteJson(it.value());
  return out;
}

std::optional<std::string> StrictString(const std::map<std::string, std::string>& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.empty() || it->second[0] != '"') return std::nullopt;
  auto j = base::ParseJson(it->second);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::optional<double> StrictNumber(const std::map<std::string, std::string>& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.empty() || !(it->second[0] == '-' || (it->second[0] >= '0' && it->second[0] <= '9'))) {
    return std::nullopt;
  }
  auto j = base::ParseJson(it->second);
  if (!j || !j->is_number()) return std::nullopt;
  return j->get<double>();
}

Reports::Reports(const fs::path& home, const fs::path& hooks_folder)
    : claude_sessions(ClaudeDir(home) / "sessions"), hooks(hooks_folder) {}

// The cached answer holds while the file's time and size and the process start all match; start
// counts because the parsers refuse a file by it. The parser isn't part of the key, so a path must
// be read with the same one each time.
std::optional<Report> Reports::Read(const fs::path& path, Parser parser, double start) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  const auto size = ec ? 0 : fs::file_size(path, ec);
  // A file that can't be looked up loses its entry, so its old report doesn't outlive it.
  if (ec) {
    cache_.erase(path);
    return std::nullopt;
  }
  const Time t = FileTime(mtime);
  if (auto it = cache_.find(path);
      it != cache_.end() && it->second.mtime == t && it->second.size == static_cast<int64_t>(size) && it->second.start == start) {
    return it->second.report;
  }
  std::optional<Report> report;
  if (size < 65536) {
    if (auto text = base::ReadFile(path)) report = parser(*text, t, start);
  }
  // Having no report is kept too, so a file that is too large or refused isn't parsed again until
  // it changes.
  cache_[path] = Cached{t, static_cast<int64_t>(size), start, report};
  return report;
}

std::pair<std::optional<Report>, std::optional<Report>> Reports::Sources(const Found& f) {
  // A session that names its own status file is read from that alone, without a hook report.
  if (!f.status.empty()) return {Read(base::PathFromText(f.status), ParseStatus, f.start), std::nullopt};
  const fs::path file = std::to_string(f.pid) + ".json";
  std::optional<Report> status;
  if (f.tool == ClaudeCode) status = Read(claude_sessions / file, ParseStatus, f.start);
  return {status, Read(hooks / file, ParseHook, f.start)};
}

void Reports::Prune(const std::function<bool(int)>& alive, Time now) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = alive(PidOf(it->first)) ? std::next(it) : cache_.erase(it);
  }
  // The cache is pruned on each call, but the folder is listed at most once a minute.
  if (now - swept_ < 60s) return;
  swept_ = now;
  std::error_code ec;
  for (fs::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathText(it->path().filename());
    const int pid = PidOf(it->path());
    if (name.ends_with(".json") && pid > 0 && !alive(pid)) {
      // A separate error code keeps one failed removal from ending the loop, which stops on ec.
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace quillmere::agents::sessions
