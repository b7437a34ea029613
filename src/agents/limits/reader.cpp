/*
 * Reads account files and line-based logs and passes sign-ins, limit messages and usage on to the
 * limits store. Start reads the accounts, then sets a read position for the logs it finds; Tail
 * later picks up what one log has gained. Both go through Read, which has Lines cut the new bytes
 * into whole lines for ClaudeLine or CodexLine, and these drop most lines by cheap checks before a
 * full parse. The per-log state in files_ and the stamps in accounts_ carry over between calls, so
 * unchanged files cost only a stat.
 */
#include "agents/limits/reader.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "agents/activity/tail_file.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {

namespace fs = std::filesystem;

namespace {

// Means "no time known". Zero would not do, as it is a valid time to compare with.
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
// Upper bound in bytes for a session start line held in memory; other lines are dropped once they
// pass kLineBuffer.
constexpr size_t kLongMeta = 4194304;

std::optional<FileStamp> StampOf(const std::string& path) {
  auto info = agents::activity::StatFile(base::PathFromText(path));
  if (!info) return std::nullopt;
  return FileStamp{info->size, int64_t(info->modified.time_since_epoch().count())};
}

int64_t ModMillis(const FileStamp& s) { return s.mod / 1000000; }

// The closing separator keeps siblings apart: "/h/.claude/projects/" does not match a path in
// "/h/.claude/projects-old".
std::string Prefix(const std::string& folder, const char* sub) {
  return JoinPath(folder, sub) + std::string(1, char(fs::path::preferred_separator));
}

bool EndsWith(std::string_view s, std::string_view end) { return s.ends_with(end); }

}  // namespace

// The default folder and a WSL ".claude" folder have their account file beside them, so that place
// is tried first and the folder itself second. Any other folder is searched only inside.
std::vector<std::string> ClaudeAccountFiles(const std::string& home, const std::string& folder) {
  if (!home.empty() && folder == JoinPath(home, ".claude")) {
    return {JoinPath(home, ".claude.json"), JoinPath(folder, ".claude.json")};
  }
  if (WslFolder(folder) && BaseName(folder) == ".claude") {
    return {base::PathText(base::PathFromText(folder).parent_path() / ".claude.json"), JoinPath(folder, ".claude.json")};
  }
  return {JoinPath(folder, ".claude.json")};
}

// Tells "nothing there" from "there, but no stat": missing stays true only if each candidate is
// known not to exist. An empty list gives an empty path and missing true.
std::variant<Existing, NotFound> FirstExisting(const std::vector<std::string>& candidates) {
  bool all_missing = true;
  for (const auto& c : candidates) {
    auto info = agents::activity::StatFile(base::PathFromText(c));
    if (info) return Existing{c, {info->size, int64_t(info->modified.time_since_epoch().count())}};
    std::error_code ec;
    // An error from exists leaves the question open, so it counts as not missing; otherwise a
    // passing failure would look like a sign-out.
    if (fs::exists(base::PathFromText(c), ec) || ec) all_missing = false;
  }
  return NotFound{candidates.empty() ? "" : candidates.front(), all_missing};
}

Reader::Reader(Store& store, std::string home, const Folders& folders)
    : zone(ProcessZone()), st_(store), home_(std::move(home)), started_from_(kUnset) {
  SetFolders(folders);
}

// Changes only the list here and in the store. Records in files_ and accounts_ stay until Forget
// or a later look removes them.
void Reader::SetFolders(const Folders& folders) {
  folders_ = folders;
  st_.WatchingFolders(folders.claude, folders.codex);
}

void Reader::ReadAccounts(bool force) {
  const auto began = std::chrono::steady_clock::now();
  const int64_t now = st_.Now();
  // Looks at each folder of a tool even after one fails, so a bad folder does not hold up the
  // others. The last problem is the one shown; no folders at all gives "none".
  const auto state = [&](const std::vector<std::string>& folders, auto look) {
    if (folders.empty()) return std::pair<std::string, std::string>{"none", ""};
    std::optional<std::string> problem;
    for (const auto& f : folders) {
      if (auto p = look(f)) problem = p;
    }
    if (!problem) return std::pair<std::string, std::string>{"ok", ""};
    std::string shown = *problem;
    // Shortens the path for display: with home "/home/u", "/home/u/.claude.json" becomes
    // "~/.claude.json".
    if (!home_.empty() && shown.starts_with(home_)) shown = "~" + shown.substr(home_.size());
    return std::pair<std::string, std::string>{"unreadable", "Can't read " + shown + " right now."};
  };
  auto [cs, cm] = state(folders_.claude, [&](const std::string& f) { return LookClaude(f, force, now); });
  st_.SetTool(std::string(kClaude), cs, cm);
  auto [xs, xm] = state(folders_.codex, [&](const std::string& f) { return LookCodex(f, force); });
  st_.SetTool(std::string(kCodex), xs, xm);
  st_.Looked(now);
  cost_.took += std::chrono::steady_clock::now() - began;
}

// Returns the path that could not be read, or nothing when the look succeeded or the folder is
// away. A failure leaves accounts_ and looked_at_ untouched, so the next look tries again and
// still reports from the last good look.
std::optional<std::string> Reader::LookClaude(const std::string& folder, bool force, int64_t now) {
  if (Away(folder)) return std::nullopt;
  // The account may have changed at any moment after the last look. The best known bound is taken:
  // this folder's own last look, then the run before this start, then the store's last run, else
  // kUnset.
  int64_t since = kUnset;
  if (auto it = looked_at_.find(folder); it != looked_at_.end()) {
    since = it->second;
  } else if (started_from_ != kUnset) {
    since = started_from_;
  } else if (const int64_t last = st_.LastRun(); last > 0) {
    since = last;
  }
  auto found = FirstExisting(ClaudeAccountFiles(home_, folder));
  if (auto* nf = std::get_if<NotFound>(&found)) {
    if (!nf->missing) return nf->path;
    // A sign-out is told once, when a kept account disappears, or on force; later looks at a still
    // missing file stay quiet.
    if (accounts_.contains(folder) || force) st_.SetClaudeAccount(folder, std::nullopt, since);
    accounts_.erase(folder);
    looked_at_[folder] = now;
    return std::nullopt;
  }
  const Existing& e = std::get<Existing>(found);
  auto kept = accounts_.find(folder);
  if (kept != accounts_.end() && kept->second == e.stamp && !force) {
    looked_at_[folder] = now;
    return std::nullopt;
  }
  auto data = base::ReadFile(base::PathFromText(e.path));
  if (!data) return e.path;
  auto account = ParseClaudeAccount(*data);
  if (!account) return e.path;
  // The stamp was taken before the read. If the file changes in between, the kept stamp is already
  // old and the next look reads again.
  accounts_[folder] = e.stamp;
  cost_.bytes += int64_t(data->size());
  st_.SetClaudeAccount(folder, *account, since);
  looked_at_[folder] = now;
  return std::nullopt;
}

// Works like LookClaude with a single candidate, but keeps no look times, as the store call takes
// none.
std::optional<std::string> Reader::LookCodex(const std::string& folder, bool force) {
  if (Away(folder)) return std::nullopt;
  auto found = FirstExisting({JoinPath(folder, "auth.json")});
  if (auto* nf = std::get_if<NotFound>(&found)) {
    if (!nf->missing) return nf->path;
    if (accounts_.contains(folder) || force) st_.SetCodexAccount(folder, std::nullopt);
    accounts_.erase(folder);
    return std::nullopt;
  }
  const Existing& e = std::get<Existing>(found);
  auto kept = accounts_.find(folder);
  if (kept != accounts_.end() && kept->second == e.stamp && !force) return std::nullopt;
  auto data = base::ReadFile(base::PathFromText(e.path));
  if (!data) return e.path;
  // Only the account's ids leave this step; the file's tokens go with data.
  auto account = ParseCodexAuth(*data);
  if (!account) return e.path;
  accounts_[folder] = e.stamp;
  st_.SetCodexAccount(folder, *account);
  return std::nullopt;
}

// Lists Claude logs first, then Codex ones, each sorted by path, so the order does not depend on
// the directory walk. An empty filter lets all folders through. A folder whose walk fails, or does
// not exist, adds only what was found before the error.
std::vector<LogFile> Reader::LogsIn(const std::function<bool(const std::string&)>& filter) {
  std::vector<LogFile> claude, codex;
  const auto walk = [&](const std::string& folder, const char* sub, const std::string& tool, bool rollout,
                        std::vector<LogFile>& out) {
    std::error_code ec;
    const fs::path root = base::PathFromText(JoinPath(folder, sub));
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->is_directory(fec)) continue;
      const std::string name = base::PathText(it->path().filename());
      if (!name.ends_with(".jsonl") || (rollout && !name.starts_with("rollout-"))) continue;
      out.push_back({base::PathText(it->path()), tool, folder});
    }
  };
  for (const auto& f : folders_.claude) {
    if (!Away(f) && (!filter || filter(f))) walk(f, "projects", std::string(kClaude), false, claude);
  }
  for (const auto& f : folders_.codex) {
    if (!Away(f) && (!filter || filter(f))) walk(f, "sessions", std::string(kCodex), true, codex);
  }
  const auto by_path = [](const LogFile& a, const LogFile& b) { return a.path < b.path; };
  std::stable_sort(claude.begin(), claude.end(), by_path);
  std::stable_sort(codex.begin(), codex.end(), by_path);
  claude.insert(claude.end(), codex.begin(), codex.end());
  return claude;
}

// Decides from the path text alone, without touching the disk, by the same name rules as LogsIn.
std::optional<std::pair<std::string, std::string>> Reader::Owner(const std::string& path) const {
  const std::string name = BaseName(path);
  for (const auto& f : folders_.claude) {
    if (path.starts_with(Prefix(f, "projects")) && EndsWith(name, ".jsonl")) return std::pair{std::string(kClaude), f};
  }
  for (const auto& f : folders_.codex) {
    if (path.starts_with(Prefix(f, "sessions")) && name.starts_with("rollout-") && EndsWith(name, ".jsonl")) {
      return std::pair{std::string(kCodex), f};
    }
  }
  return std::nullopt;
}

// Returns the existing record unchanged, or a new one at offset 0. The reference stays valid while
// other logs are added, since std::map does not move its elements, but not after Forget drops this
// path.
Reader::Tailed& Reader::Follow(const std::string& path, const std::string& tool, const std::string& folder) {
  auto it = files_.find(path);
  if (it != files_.end()) return it->second;
  Tailed t;
  t.tool = tool;
  t.folder = folder;
  return files_.emplace(path, std::move(t)).first->second;
}

const Reader::Tailed* Reader::Record(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void Reader::Forget(const std::function<bool(const std::string&)>& drop) {
  std::erase_if(files_, [&](const auto& e) { return drop(e.first); });
}

void Reader::Start(int64_t now) {
  const int64_t last = st_.LastRun();
  if (last > 0) started_from_ = last;
  // Must come before the logs: a Claude line reaches the store with only its folder, so the store
  // needs to know who is signed in there.
  ReadAccounts(true);
  for (const auto& log : Logs()) {
    auto stamp = StampOf(log.path);
    if (!stamp) continue;
    Tailed& t = Follow(log.path, log.tool, log.folder);
    const int64_t mod = ModMillis(*stamp);
    // On a first run, Codex logs changed within the last 8 days are read whole, while Claude logs
    // start at their end.
    if (last == 0 && log.tool == kCodex && mod > now - 8 * 86400000LL) {
      Read(log.path, t, 0);
    } else if (last > 0 && mod >= last - 60000) {
      // Goes back one minute before the last run, so lines written around its end are not lost.
      // The log is still scanned from offset 0, but older entries are held back by since.
      Read(log.path, t, last - 60000);
    } else {
      t.off = stamp->size;
    }
  }
}

void Reader::Tail(const std::string& path) {
  auto owner = Owner(path);
  if (!owner || Away(owner->second)) return;
  Tailed& t = Follow(path, owner->first, owner->second);
  Read(path, t, 0);
}

// Brings one log up to date. Entries older than since are read for their state but not handed to
// the store.
void Reader::Read(const std::string& path, Tailed& t, int64_t since) {
  const auto began = std::chrono::steady_clock::now();
  auto stamp = StampOf(path);
  if (stamp) {
    // The file was cut or replaced by a shorter one, so neither the offset nor the remembered
    // user, zone and requests fit it. Only tool and folder survive.
    if (stamp->size < t.off) {
      Tailed fresh;
      fresh.tool = t.tool;
      fresh.folder = t.folder;
      t = std::move(fresh);
    }
    if (stamp->size != t.off) {
      // Reading starts past the first line, so the session's user and account must be fetched from
      // there separately.
      if (t.tool == kCodex && !t.meta && t.off > 0) CodexMeta(path, t);
      if (t.tool == kClaude && !t.primed) {
        // Replays the skipped part once to learn earlier requests and the zone. Without it, a
        // reply whose request lies before the offset could not be paired.
        if (t.off > 0) Lines(path, 0, t.off, t, 0, true);
        t.primed = true;
      }
      ++cost_.files;
      if (on_change) on_change(t.folder);
      // Moves past whole lines only; an unfinished last line is read again next time.
      t.off += Lines(path, t.off, std::numeric_limits<int64_t>::max(), t, since, false);
    }
  }
  cost_.took += std::chrono::steady_clock::now() - began;
}

// Reads [from, to) in blocks and returns the bytes up to and including the last line feed. A file
// that cannot be opened gives 0, so the offset stays put.
int64_t Reader::Lines(const std::string& path, int64_t from, int64_t to, Tailed& t, int64_t since, bool priming) {
  auto file = agents::activity::ReadOnlyFile::Open(base::PathFromText(path));
  if (!file) return 0;
  std::vector<char> buf(kLineBuffer);
  std::string line;
  bool long_line = false;
  bool keep_long = false;
  int64_t long_size = 0;
  int64_t consumed = 0;
  int64_t pos = from;
  const bool codex = t.tool == kCodex;
  const auto hand = [&](std::string_view l) {
    if (codex) {
      CodexLine(t, l, since);
    } else {
      ClaudeLine(t, l, since, priming);
    }
  };
  while (pos < to) {
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), to - pos));
    auto n = file->ReadAt(pos, buf.data(), want);
    if (!n || *n == 0) break;
    pos += int64_t(*n);
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!long_line) {
        line.append(piece);
        // The line feed counts: 262143 characters plus line feed still fit, 262144 do not. From
        // here on only the size is tracked, unless the line is a Codex session start.
        if (line.size() + (nl == std::string_view::npos ? 0 : 1) > kLineBuffer) {
          long_line = true;
          long_size = int64_t(line.size());
          keep_long = codex && std::string_view(line).substr(0, 256).find("session_meta") != std::string_view::npos;
          if (!keep_long) line.clear();
        }
      } else {
        long_size += int64_t(piece.size());
        if (keep_long) {
          if (line.size() + piece.size() < kLongMeta) {
            line.append(piece);
          } else {
            keep_long = false;
            line.clear();
          }
        }
      }
      if (nl == std::string_view::npos) break;
      // A dropped line still counts at full size; otherwise the offset would fall behind the file.
      const int64_t size = (long_line ? long_size : int64_t(line.size())) + 1;
      ++cost_.lines;
      cost_.bytes += size;
      consumed += size;
      if (!long_line || keep_long) hand(line);
      line.clear();
      long_line = keep_long = false;
      long_size = 0;
      chunk.remove_prefix(nl + 1);
    }
  }
  return consumed;
}

// With priming set, a line only updates t.sends and t.zone, and nothing goes to the store.
void Reader::ClaudeLine(Tailed& t, std::string_view line, int64_t since, bool priming) {
  const Head h = HeadOf(line);
  if (h.type.empty()) return;
  if (h.type == "api-request") {
    t.sends.Request(h.id, h.at);
    return;
  }
  if (h.type == "assistant") {
    const int64_t sent = t.sends.SentAt(h.request_ref, {h.message_id, h.request_id});
    if (h.api_error) {
      // The zone named in one message is kept for this log's later lines; until then the reader's
      // own zone applies.
      if (ZonePtr z = NamedZone(line)) t.zone = z;
      if (priming) return;
      ++cost_.parsed;
      auto r = ParseClaudeLine(line, t.zone ? t.zone : zone);
      if (r && r->kind == "hit" && r->at >= since) st_.ClaudeLine(t.folder, sent, *r);
      return;
    }
    // One request can yield many reply lines. Once a request and model have been told, the rest
    // are skipped before the costly parse. A sent of 0 means no request was found.
    if (priming || sent == 0 || h.at < since || h.model.empty() || (sent == t.told_sent && h.model == t.told_model)) {
      return;
    }
    ++cost_.parsed;
    auto r = ParseClaudeLine(line, t.zone ? t.zone : zone);
    if (r && r->kind == "ok") {
      t.told_sent = sent;
      t.told_model = h.model;
      st_.ClaudeLine(t.folder, sent, *r);
    }
    return;
  }
  if (!priming && ContainsAny(line, {"\"usageLimitNote\"", "Usage limit"})) {
    ++cost_.parsed;
    auto r = ParseClaudeLine(line, t.zone ? t.zone : zone);
    if (r && r->at >= since) st_.ClaudeLine(t.folder, 0, *r);
  }
  if (h.type == "user" && h.at > 0) t.sends.User(h.at);
}

// The substring test spares most lines the parse; it may let too much through, since
// ParseCodexLine decides.
void Reader::CodexLine(Tailed& t, std::string_view line, int64_t since) {
  if (!ContainsAny(line, {"session_meta", "rate_limits", "\"type\":\"error\"", "\"type\": \"error\""})) return;
  ++cost_.parsed;
  auto r = ParseCodexLine(line, zone);
  if (!r) return;
  // Comes before the since check, because an old session start still says whose the newer lines
  // are.
  if (r->kind == "meta") {
    t.meta = true;
    t.user = r->user;
    t.account = r->account;
    return;
  }
  if (r->at < since) return;
  st_.CodexLine(t.folder, t.user, t.account, *r);
}

void Reader::CodexMeta(const std::string& path, Tailed& t) {
  // Set before the attempt, so a log without a readable session start is tried once, not on every
  // read.
  t.meta = true;
  auto file = agents::activity::ReadOnlyFile::Open(base::PathFromText(path));
  if (!file) return;
  std::string first;
  std::vector<char> buf(65536);
  int64_t pos = 0;
  while (first.size() < kLongMeta) {
    auto n = file->ReadAt(pos, buf.data(), std::min(buf.size(), kLongMeta - first.size()));
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    const size_t nl = chunk.find('\n');
    first.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) break;
    pos += int64_t(*n);
  }
  auto r = ParseCodexLine(first, zone);
  if (r && r->kind == "meta") {
    t.user = r->user;
    t.account = r->account;
  }
}

// Sums up the work since the previous call, then starts the counts anew.
std::string Reader::CostLine() {
  const auto took = std::chrono::round<std::chrono::microseconds>(cost_.took);
  std::string line = base::Sprintf("%d log(s), %d line(s), %d parsed, %.1f MB in %s", cost_.files, cost_.lines,
                                   cost_.parsed, double(cost_.bytes) / 1e6,
                                   base::FormatDuration(std::chrono::duration_cast<base::Duration>(took)));
  cost_ = Cost{};
  return line;
}

}  // namespace quillmere::agents::limits
