#include "agents/activity/watcher.h"

#include "agents/activity/watcher_source.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "agents/activity/codex.h"
#include "agents/activity/lenient.h"
#include "agents/activity/redact.h"
#include "core/base/clock.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSearchWait = 30s;
constexpr auto kPlaceAge = 10s;
constexpr size_t kBufSize = 262144;
constexpr int64_t kFirstWindow = 8 << 20;
constexpr size_t kRolloutHead = 65536;
constexpr int64_t kGitFileCap = 4096;
constexpr std::string_view kHistoryPrefix = R"({"type":"file-history-)";

bool IsZero(base::Time t) { return t == base::Time{}; }

// An existing file that is none of folder, link, pipe, socket or device.
bool RegularFile(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Lexically cleaned, without a final separator (a root keeps its own).
std::string Clean(std::string_view p) {
  fs::path c = base::PathFromText(p).lexically_normal();
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return base::PathText(c);
}

// A small file's text; nothing when it is missing, unreadable or larger than cap.
std::optional<std::string> ReadSmall(const fs::path& p, int64_t cap) {
  auto info = StatFile(p);
  if (!info || info->size > cap) return std::nullopt;
  auto f = ReadOnlyFile::Open(p);
  if (!f) return std::nullopt;
  std::string out(static_cast<size_t>(cap) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = f->ReadAt(static_cast<int64_t>(got), out.data() + got, out.size() - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  if (got > static_cast<size_t>(cap)) return std::nullopt;
  out.resize(got);
  return out;
}

std::string BranchOf(const fs::path& git) {
  // HEAD is read with the same cap as a .git file, wherever a gitdir: link points.
  auto head = ReadSmall(git / "HEAD", kGitFileCap);
  if (!head) return {};
  std::string_view t = base::TrimSpace(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  return t.rfind(kRef, 0) == 0 ? std::string(t.substr(kRef.size())) : std::string();
}

Place Linked(const fs::path& d, const fs::path& file) {
  auto text = ReadSmall(file, kGitFileCap);
  if (!text) return {};
  std::string_view t = base::TrimSpace(*text);
  if (t.rfind("gitdir:", 0) != 0) return {};
  std::string_view rest = base::TrimSpace(t.substr(7));
  if (rest.empty()) return {};
  fs::path git = base::PathFromText(rest);
  if (!git.is_absolute()) git = d / git;
  Place p;
  p.branch = BranchOf(git);
  std::string slashed = base::PathText(git);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find("/worktrees/") != std::string::npos) p.worktree = base::PathText(d.filename());
  return p;
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

double FractionalSeconds(base::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The dated folder of a local day: sessions/YYYY/MM/DD.
fs::path DayFolder(const std::string& codex, base::Time now, int days_back) {
  const int64_t secs = UnixSeconds(now);
  const auto local = std::chrono::sys_seconds(std::chrono::seconds(secs + base::UtcOffsetSeconds(secs)));
  const auto day = std::chrono::floor<std::chrono::days>(local) - std::chrono::days(days_back);
  const std::chrono::year_month_day ymd(day);
  char year[8], month[4], dom[4];
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(ymd.year()));
  std::snprintf(month, sizeof month, "%02u", static_cast<unsigned>(ymd.month()));
  std::snprintf(dom, sizeof dom, "%02u", static_cast<unsigned>(ymd.day()));
  fs::path p = base::PathFromText(codex) / "sessions" / year / month / dom;
  return p;
}

// The working folder on a rollout's first line, or nothing.
std::optional<std::string> CodexFolder(const fs::path& path) {
  auto f = ReadOnlyFile::Open(path);
  if (!f) return std::nullopt;
  std::string head(kRolloutHead, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto r = f->ReadAt(static_cast<int64_t>(got), head.data() + got, head.size() - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  head.resize(got);
  const size_t nl = head.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto j = DecodeLenient(base::TrimSpace(std::string_view(head).substr(0, nl)));
  if (!j || !j->is_object() || base::MemberText(*j, "type") != "session_meta") return std::nullopt;
  const base::Json* payload = base::GivenMember(*j, "payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  auto cwd = base::FindText(*payload, "cwd");
  if (!cwd) return std::nullopt;
  return *cwd;
}

std::vector<std::string> ListNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(base::PathText(it->path().filename()));
  }
  return names;
}

}  // namespace

Watcher::Watcher(std::string claude_dir, std::string codex_dir, OpenFiles open_files)
    : claude_dir_(std::move(claude_dir)), codex_dir_(std::move(codex_dir)), open_files_(std::move(open_files)) {
  PrepareRedaction();
}

Watcher::~Watcher() = default;

void Watcher::Init() {
  if (buf_.empty()) buf_.resize(kBufSize);
}

void Watcher::Forget() {
  sources_.clear();
  git_.clear();
  std::vector<char>().swap(buf_);
  std::vector<char>().swap(scan_buf_);
}

void Watcher::Check(const std::vector<Target>& targets, base::Time now) {
  const auto start = std::chrono::steady_clock::now();
  Init();
  std::set<std::string> ids;
  std::set<std::string> dirs;
  for (const auto& t : targets) {
    auto& s = sources_[t.id];
    if (!s) s = std::make_unique<Source>();
    s->t = t;
    s->claude = t.tool == "claude-code";
    ids.insert(t.id);
    dirs.insert(t.dir);
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    it = ids.count(it->first) != 0 ? std::next(it) : sources_.erase(it);
  }
  FindCodexLogs(targets, now, true);

  std::vector<const Target*> newest(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) newest[i] = &targets[i];
  std::stable_sort(newest.begin(), newest.end(), [](const Target* a, const Target* b) { return a->started > b->started; });
  int64_t budget = kCheckBudget;
  int64_t total = 0;
  for (const Target* t : newest) {
    Source& s = *sources_[t->id];
    s.place = PlaceOf(t->dir, now);
    if (s.claude) FindTranscript(s, now);
    if (s.tail && budget > 0) {
      const int64_t n = ReadSource(s, budget);
      budget -= n;
      total += n;
    }
  }
  for (const auto& t : targets) {
    Source& s = *sources_[t.id];
    if (!s.scan || !s.lines) continue;
    total += s.scan->Step(scan_buf_, [&](std::string_view line) {
      if (s.claude_lines != nullptr) s.claude_lines->HistoryLine(line);
    });
    if (s.scan->Done()) s.scan.reset();
    break;
  }
  for (const Target* t : newest) {
    Source& s = *sources_[t->id];
    if (s.claude && s.tail) total += RefreshHelpers(s, now, budget);
    if (s.lines) Merge(s);
  }
  for (auto it = git_.begin(); it != git_.end();) it = dirs.count(it->first) != 0 ? std::next(it) : git_.erase(it);
  last_ = {static_cast<int>(targets.size()), total,
           std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)};
}

void Watcher::Recheck(const Target& target, base::Time now) {
  auto it = sources_.find(target.id);
  if (it == sources_.end()) return;
  Init();
  Source& s = *it->second;
  s.t = target;
  int64_t budget = kRecheckBudget;
  if (s.claude) FindTranscript(s, now);
  if (s.tail) budget -= ReadSource(s, budget);
  if (s.claude && s.tail) RefreshHelpers(s, now, budget);
  if (s.lines) Merge(s);
}

void Watcher::FindTranscript(Source& s, base::Time now) {
  std::string key;
  if (!s.t.transcript.empty()) {
    key = s.t.transcript;
  } else if (SessionID(s.t.session_id)) {
    key = "id:" + s.t.session_id;
  }
  if (key.empty() || key == s.key) return;
  if (!s.tail && !IsZero(s.looked) && now - s.looked < kSearchWait) return;
  s.looked = now;
  const std::string path = ClaudeTranscript(s.t);
  if (path.empty()) return;
  s.key = key;
  if (s.tail && path == s.path) return;
  Open(s, std::make_unique<Tail>(path, kFirstWindow, "tool_use_id"), true);
}

std::string Watcher::ClaudeTranscript(const Target& t) const {
  if (!t.transcript.empty() && !claude_dir_.empty()) {
    std::error_code e1, e2;
    const fs::path real = fs::canonical(base::PathFromText(t.transcript), e1);
    const fs::path projects = fs::canonical(base::PathFromText(claude_dir_) / "projects", e2);
    if (!e1 && !e2) {
      const std::string r = base::PathText(real.lexically_normal());
      std::string p = base::PathText(projects.lexically_normal());
      const char sep = static_cast<char>(fs::path::preferred_separator);
      if (!p.empty() && p.back() != sep) p += sep;
      if (EndsWith(r, ".jsonl") && r.size() > p.size() && r.compare(0, p.size(), p) == 0 && RegularFile(real)) {
        return r;
      }
    }
  }
  if (SessionID(t.session_id) && !claude_dir_.empty()) {
    const std::string name = t.session_id + ".jsonl";
    const std::string folder = t.cwd.empty() ? t.dir : t.cwd;
    const fs::path projects = base::PathFromText(claude_dir_) / "projects";
    if (!folder.empty()) {
      const fs::path p = projects / base::PathFromText(ProjectFolder(folder)) / base::PathFromText(name);
      if (RegularFile(p)) return base::PathText(p);
    }
    auto entries = ListNames(projects);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      const fs::path p = projects / base::PathFromText(e) / base::PathFromText(name);
      if (RegularFile(p)) return base::PathText(p);
    }
  }
  return {};
}

void Watcher::FindCodexLogs(const std::vector<Target>& targets, base::Time now, bool exclude_taken) {
  std::vector<std::string> taken;
  std::vector<Source*> candidates;
  for (const auto& t : targets) {
    Source& s = *sources_[t.id];
    if (s.tail) {
      taken.push_back(s.path);
      continue;
    }
    if (t.tool != "codex" || t.ended) continue;
    if (!IsZero(s.looked) && now - s.looked < kSearchWait) continue;
    candidates.push_back(&s);
  }
  if (!exclude_taken) taken.clear();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Source* a, const Source* b) { return a->t.started > b->t.started; });
  for (Source* s : candidates) {
    s->looked = now;
    const std::string path = CodexLog(taken, now, s->t);
    if (path.empty()) continue;
    taken.push_back(path);
    Open(*s, std::make_unique<Tail>(path, kFirstWindow, "call_id"), false);
  }
}

std::string Watcher::CodexLog(const std::vector<std::string>& taken, base::Time now, const Target& t) {
  auto is_taken = [&](const std::string& p) { return std::find(taken.begin(), taken.end(), p) != taken.end(); };
  auto rollout = [](std::string_view name) { return name.rfind("rollout-", 0) == 0 && EndsWith(name, ".jsonl"); };
  if (open_files_) {
    for (int pid : t.pids) {
      for (const auto& p : open_files_(pid)) {
        if (rollout(base::PathText(base::PathFromText(p).filename())) && !is_taken(p)) return p;
      }
    }
  }
  if (codex_dir_.empty()) return {};
  struct Candidate {
    std::string path;
    int64_t mod;
  };
  std::vector<Candidate> candidates;
  const double started = FractionalSeconds(t.started);
  for (int back = 0; back <= 1; ++back) {
    const fs::path day = DayFolder(codex_dir_, now, back);
    for (const auto& name : ListNames(day)) {
      if (!rollout(name)) continue;
      auto info = StatFile(day / base::PathFromText(name));
      if (!info) continue;
      const int64_t mod = UnixSeconds(info->modified);
      if (static_cast<double>(mod + 2) < started) continue;
      candidates.push_back({base::PathText(day / base::PathFromText(name)), mod});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.mod > b.mod; });
  const std::string want = t.dir.empty() ? std::string() : Clean(t.dir);
  for (const auto& c : candidates) {
    if (is_taken(c.path) || want.empty()) continue;
    auto folder = CodexFolder(base::PathFromText(c.path));
    if (folder && !folder->empty() && Clean(*folder) == want) return c.path;
  }
  return {};
}

void Watcher::Open(Source& s, std::unique_ptr<Tail> tail, bool claude) {
  const std::string folder = s.claude && !s.t.cwd.empty() ? s.t.cwd : s.t.dir;
  s.path = tail ? base::PathText(tail->Path()) : std::string();
  s.lines.reset();
  s.claude_lines = nullptr;
  s.log = std::make_unique<Log>(folder);
  s.helpers.Clear();
  s.files.clear();
  s.nfiles = 0;
  s.merged.reset();
  s.scan.reset();
  s.tail = std::move(tail);
  if (s.path.empty()) return;
  if (claude) {
    auto lines = std::make_unique<ClaudeLines>(s.log.get());
    s.claude_lines = lines.get();
    s.lines = std::move(lines);
  } else {
    s.lines = std::make_unique<CodexLines>(s.log.get());
  }
}

int64_t Watcher::ReadSource(Source& s, int64_t budget) {
  TailRead r = s.tail->Read(*s.lines, std::span<char>(buf_), budget);
  if (!r.status) {
    std::error_code ec;
    if (!fs::exists(s.tail->Path(), ec) && !ec) {
      Open(s, nullptr, s.claude);
      s.key.clear();
    }
    return r.read;
  }
  if (r.fresh) {
    s.scan.reset();
    if (s.claude && s.tail->From() > 0) {
      s.scan = std::make_unique<PrefixScan>(s.tail->Path(), std::string(kHistoryPrefix), s.tail->From());
    }
  }
  return r.read;
}

int64_t Watcher::RefreshHelpers(Source& s, base::Time now, int64_t& budget) {
  std::string base = s.path;
  if (EndsWith(base, ".jsonl")) base.resize(base.size() - 6);
  return s.helpers.Check(base::PathFromText(base) / "subagents", s.t.started, now, s.log->dir, std::span<char>(buf_), budget);
}

void Watcher::Merge(Source& s) {
  size_t helper_files = 0;
  const auto helpers = s.helpers.OldestFirst();
  for (const Helper* h : helpers) helper_files += h->log().files.size();
  const std::tuple<size_t, size_t, size_t> counts{s.log->files.size(), helpers.size(), helper_files};
  if (s.merged && *s.merged == counts) return;
  s.merged = counts;
  s.files = s.log->files;
  if (!helpers.empty()) {
    std::set<std::string> seen(s.files.begin(), s.files.end());
    for (const Helper* h : helpers) {
      for (const auto& f : h->log().files) {
        if (seen.insert(f).second) s.files.push_back(f);
      }
    }
  }
  s.nfiles = s.files.size();
}

Place Watcher::PlaceOf(const std::string& folder, base::Time now) {
  auto it = git_.find(folder);
  if (it != git_.end() && now >= it->second.second && now - it->second.second < kPlaceAge) return it->second.first;
  Place p = ReadPlace(folder);
  git_[folder] = {p, now};
  return p;
}

std::string ProjectFolder(std::string_view folder) {
  std::string out;
  while (!folder.empty()) {
    auto [r, n] = base::DecodeRune(folder);
    folder.remove_prefix(n);
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
      out += static_cast<char>(r);
    } else {
      out += r >= 0x10000 ? "--" : "-";
    }
  }
  return out;
}

bool SessionID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Place ReadPlace(const std::string& folder) {
  if (folder.empty()) return {};
  fs::path d = base::PathFromText(folder).lexically_normal();
  for (;;) {
    const fs::path g = d / ".git";
    std::error_code ec;
    const auto st = fs::status(g, ec);
    if (!ec && fs::exists(st)) {
      if (fs::is_directory(st)) return {BranchOf(g), ""};
      return Linked(d, g);
    }
    const fs::path parent = d.parent_path();
    if (parent == d || parent.empty()) return {};
    d = parent;
  }
}

Watcher::OpenFiles ProcOpenFiles(std::string root) {
  return [root = std::move(root)](int pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(base::PathFromText(root) / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(it->path(), lec);
      if (lec) continue;
      const std::string t = base::PathText(target);
      if (EndsWith(t, ".jsonl")) out.push_back(t);
    }
    return out;
  };
}

}  // namespace quillmere::agents::activity
