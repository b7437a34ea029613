// The helper agents of a Claude Code session: each writes agent-<id>.jsonl
// with a small agent-<id>.meta.json beside it in the "subagents" folder next
// to the session's transcript.

#include <algorithm>
#include <system_error>

#include "agents/activity/lenient.h"
#include "agents/activity/redact.h"
#include "agents/activity/watcher.h"
#include "core/base/path_text.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kHelperFirst = 1 << 20;
// ReadMeta compares with >=, so the largest meta file it takes is 65535 bytes.
constexpr int64_t kMetaMax = 65536;
constexpr size_t kTaskChars = 160;
constexpr auto kRelist = 10s;
constexpr auto kStillWorking = 600s;

int64_t UnixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// lines_ is given the bare pointer of the Log that log_ owns, and tail_ and log_ keep filling and
// reading that same Log. The tail's path is built from id_, not from the moved-from parameter, so
// id_ has to be initialized first.
Helper::Helper(std::string id, const fs::path& dir, const std::string& log_folder)
    : id_(std::move(id)),
      tail_(dir / base::PathFromText("agent-" + id_ + ".jsonl"), kHelperFirst, "tool_use_id"),
      log_(std::make_unique<Log>(log_folder)),
      lines_(std::make_unique<ClaudeLines>(log_.get())) {}

// Every early return leaves meta_ false, so Check tries again on its next pass. The fields are set
// only once the whole text has parsed.
void Helper::ReadMeta(const fs::path& dir) {
  const fs::path path = dir / base::PathFromText("agent-" + id_ + ".meta.json");
  auto info = StatFile(path);
  if (!info || info->size >= kMetaMax) return;
  auto f = ReadOnlyFile::Open(path);
  if (!f) return;
  std::string text(static_cast<size_t>(info->size), '\0');
  size_t got = 0;
  // ReadAt may deliver less than was asked for, so reading goes on from got. Zero bytes means the
  // file became shorter after StatFile; the resize below then cuts off the unfilled NUL bytes.
  while (got < text.size()) {
    auto r = f->ReadAt(static_cast<int64_t>(got), text.data() + got, text.size() - got);
    if (!r) return;
    if (*r == 0) break;
    got += *r;
  }
  text.resize(got);
  auto j = DecodeLenient(text);
  if (!j) return;
  // Redact runs before the cut: a token cut at 160 characters could become too short for its
  // pattern and show unmasked.
  if (auto d = base::FindText(*j, "description")) task_ = std::string(base::TruncateRunes(Redact(*d), kTaskChars));
  if (auto k = base::FindText(*j, "agentType")) kind_ = *k;
  since_ = UnixMillis(info->modified);
  // Check stops calling ReadMeta once this is set, so later changes to the meta file are not
  // picked up.
  meta_ = true;
}

// An end seen in the log wins over both the clock and the session's own end. Otherwise the age of
// the last write decides: with mod_ at 12:00:00 the helper is "working" at 12:09:59 and "stopped"
// at 12:10:00.
std::string Helper::State(base::Time now, bool ended) const {
  if (log_->ended) return "done";
  if (!ended && now < mod_ + kStillWorking) return "working";
  return "stopped";
}

HelperInfo Helper::Info(base::Time now, bool ended) const {
  HelperInfo h;
  h.state = State(now, ended);
  // State returns "done" only when ended holds a value, so the dereference has something to read.
  if (h.state == "done") h.result = FirstLine(*log_->ended);
  if (h.state == "working") h.doing = log_->DoingNow();
  h.id = id_;
  h.since = Started();
  h.task = task_;
  h.type = kind_;
  return h;
}

void Helpers::Clear() {
  dir_.clear();
  listed_ = {};
  at_ = {};
  have_listing_ = false;
  read_.clear();
  count_ = 0;
}

// Returns the bytes read in this pass and lowers the caller's budget by the same amount. Helpers
// are read in the order of the last listing, newest first, so a short budget goes to the most
// recently active ones.
int64_t Helpers::Check(const fs::path& dir, base::Time started, base::Time now, const std::string& log_folder,
                       std::span<char> buf, int64_t& budget) {
  // The kept helpers tail files of the old folder, so a new folder starts from nothing.
  if (dir != dir_) {
    Clear();
    dir_ = dir;
  }
  std::error_code ec;
  const auto modified = fs::last_write_time(dir_, ec);
  if (ec || !fs::is_directory(dir_, ec)) {
    read_.clear();
    count_ = 0;
    return 0;
  }
  // Adding or removing a file changes the folder's time, but appending to a log does not; the
  // ten-second relist is what refreshes the newest-first order. A clock set back (now < at_)
  // relists at once instead of waiting for the time to catch up.
  if (!have_listing_ || modified != listed_ || now >= at_ + kRelist || now < at_) {
    List(started, log_folder);
    // This time was taken before List ran, so a file added during the listing gives a different
    // time at the next check.
    listed_ = modified;
    at_ = now;
    have_listing_ = true;
  }
  int64_t total = 0;
  for (auto& h : read_) {
    if (budget > 0) {
      TailRead r = h->tail_.Read(*h->lines_, buf, budget);
      budget -= r.read;
      total += r.read;
      h->mod_ = h->tail_.Modified();
    }
    if (!h->meta_) h->ReadMeta(dir_);
  }
  return total;
}

void Helpers::List(base::Time started, const std::string& log_folder) {
  struct Found {
    std::string id;
    base::Time mod;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathText(it->path().filename());
    // Prefix and suffix are six characters each, so more than 12 leaves at least one for the id:
    // "agent-7f.jsonl" has 14 and gives "7f".
    if (name.size() <= 12 || name.rfind("agent-", 0) != 0 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    auto info = StatFile(it->path());
    // Logs last written over two seconds before the start are left out: for a start at 12:00:10,
    // 12:00:07 is skipped and 12:00:08 kept.
    if (!info || info->modified + 2s < started) continue;
    found.push_back({name.substr(6, name.size() - 12), info->modified});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mod != b.mod ? a.mod > b.mod : a.id > b.id;
  });
  // Counts the helpers found before the kMaxHelpers cut, so it can exceed read_.size().
  count_ = static_cast<int>(found.size());
  std::vector<std::unique_ptr<Helper>> next;
  for (size_t i = 0; i < found.size() && i < kMaxHelpers; ++i) {
    // A known helper is moved over with its tail and log instead of being read anew. Moved entries
    // leave null pointers in read_, hence the test of h.
    auto old = std::find_if(read_.begin(), read_.end(), [&](const auto& h) { return h && h->id_ == found[i].id; });
    if (old != read_.end()) {
      next.push_back(std::move(*old));
    } else {
      next.push_back(std::make_unique<Helper>(found[i].id, dir_, log_folder));
      // With the budget used up, Check does not read this helper yet; the listed time lets State
      // judge its age meanwhile.
      next.back()->mod_ = found[i].mod;
    }
  }
  read_ = std::move(next);
}

// The pointers belong to read_ and must not be kept past the next Check or Clear. Equal start
// times are ordered by id.
std::vector<const Helper*> Helpers::OldestFirst() const {
  std::vector<const Helper*> out;
  for (const auto& h : read_) out.push_back(h.get());
  std::stable_sort(out.begin(), out.end(), [](const Helper* a, const Helper* b) {
    const int64_t sa = a->Started(), sb = b->Started();
    return sa != sb ? sa < sb : a->id() < b->id();
  });
  return out;
}

base::Json ToJson(const HelperInfo& h) {
  base::Json j = base::Json::object();
  if (h.doing) j["doing"] = ToJson(*h.doing);
  j["id"] = h.id;
  if (!h.result.empty()) j["result"] = h.result;
  j["since"] = h.since;
  j["state"] = h.state;
  if (!h.task.empty()) j["task"] = h.task;
  if (!h.type.empty()) j["type"] = h.type;
  return j;
}

base::Json ToJson(const Counts& c) { return base::Json{{"done", c.done}, {"running", c.running}}; }

}  // namespace quillmere::agents::activity
