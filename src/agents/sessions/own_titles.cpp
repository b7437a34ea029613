/*
 * Collects the titles a Claude Code session gives itself, then removes those that can't tell two
 * sessions apart. OwnTitles::Of reads two small JSON files named after the process id, checks them
 * against the process's start, and has AITitle find the transcript and read its newest title. One
 * TitleTail per session id lives on between calls, beside the key it was opened under, and the two
 * maps are changed together. WithoutShared runs afterwards, on the sessions of a whole scan.
 */
#include "agents/sessions/own_titles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "agents/activity/watcher.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/matching.h"
#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kSmallFile = 65536;

// A regular file of at most 64 KiB, read whole; anything else counts as absent.
std::optional<std::string> SmallFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kSmallFile) return std::nullopt;
  auto text = base::ReadFile(path);
  // The file may have grown between the size check and the read.
  if (!text || text->size() > kSmallFile) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// The start time tells whether the file belongs to this process, since process ids are used again.
// startedAt is in milliseconds and start in seconds: 100000 means 100, so a start of 220 is still
// accepted and 221 is not. The check is skipped when startedAt is missing or start is 0.
std::optional<OwnStatus> ParseOwnStatus(std::string_view bytes, double start) {
  auto o = StrictObject(bytes);
  if (!o) return std::nullopt;
  if (auto started = StrictNumber(*o, "startedAt"); started && start > 0 && std::abs(*started / 1000 - start) > 120) {
    return std::nullopt;
  }
  OwnStatus s;
  if (StrictString(*o, "nameSource").value_or("") != "derived") s.name = TrimTitle(StrictString(*o, "name").value_or(""));
  s.session_id = StrictString(*o, "sessionId").value_or("");
  s.cwd = StrictString(*o, "cwd").value_or("");
  return s;
}

std::optional<OwnHook> ParseOwnHook(std::string_view bytes, double start) {
  auto o = StrictObject(bytes);
  if (!o) return std::nullopt;
  // Unlike startedAt, this time is already in seconds, and it may differ by 2 at most.
  if (auto s = StrictNumber(*o, "start"); s && start > 0 && std::abs(*s - start) > 2) return std::nullopt;
  return OwnHook{StrictString(*o, "session").value_or(""), StrictString(*o, "transcript").value_or("")};
}

// Walks from the last line to the first, so the first title that counts is the newest. The plain
// text search spares most lines the JSON parser. That text could also sit in a nested object,
// which is why the parsed line's own type is checked again. The title is returned untrimmed.
std::string LastAITitle(std::string_view bytes, bool whole) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', from)) {
    pieces.push_back(bytes.substr(from, nl - from));
    from = nl + 1;
  }
  if (from < bytes.size()) pieces.push_back(bytes.substr(from));
  // Unless the bytes begin at a line start, the first piece is the rest of a cut line and is never
  // looked at.
  const size_t first = whole ? 0 : 1;
  for (size_t i = pieces.size(); i > first; --i) {
    const std::string_view piece = pieces[i - 1];
    if (piece.find(R"("type":"ai-title")") == std::string_view::npos) continue;
    auto o = StrictObject(piece);
    if (!o || StrictString(*o, "type").value_or("") != "ai-title") continue;
    auto title = StrictString(*o, "aiTitle");
    if (title && !TrimTitle(*title).empty()) return *title;
  }
  return "";
}

// Reads only what was added since the last call and returns the newest title so far. offset_ marks
// the first unread byte, and whole_ tells whether a line begins there. A failed open or a read
// without a new title keeps the old one.
std::string TitleTail::Read() {
  auto info = agents::activity::StatFile(base::PathFromText(path_));
  std::error_code ec;
  if (!info || !fs::is_regular_file(base::PathFromText(path_), ec) || ec) {
    file_.reset();
    title_.clear();
    return "";
  }
  const int64_t size = info->size;
  // Another file under this path, or one that has shrunk, makes the old offset meaningless, so it
  // starts over. For a file of 3 MiB the first look begins at 2 MiB, probably within a line.
  if (!file_ || !file_->SameFile(*info) || size < offset_) {
    file_ = *info;
    if (size <= kFirstLook) {
      offset_ = 0;
      whole_ = true;
    } else {
      offset_ = size - kFirstLook;
      whole_ = false;
    }
    title_.clear();
  }
  if (offset_ >= size) return title_;
  auto file = agents::activity::ReadOnlyFile::Open(base::PathFromText(path_));
  if (!file) return title_;
  std::string buf(static_cast<size_t>(std::min(size - offset_, kMostRead)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file->ReadAt(offset_ + static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  buf.resize(got);
  // Only bytes up to the last newline are used up. With "A\nB" unread the offset moves by 2, and B
  // is read again once its line is complete.
  const size_t nl = buf.rfind('\n');
  if (nl != std::string::npos) {
    std::string found = LastAITitle(std::string_view(buf).substr(0, nl + 1), whole_);
    if (!found.empty()) title_ = std::move(found);
    offset_ += static_cast<int64_t>(nl + 1);
    whole_ = true;
  } else if (static_cast<int64_t>(got) == kMostRead) {
    // A line that long is skipped.
    offset_ += kMostRead;
    // The offset now lies within the long line, so its remainder must not be taken for a line of
    // its own.
    whole_ = false;
  }
  return title_;
}

std::string OwnTitles::AITitle(const std::string& id, const OwnStatus& status, const std::string& transcript,
                               const agents::activity::Watcher* watcher, const Found& f) {
  // The key names the conversation the tail follows; when it changes, the transcript is looked up
  // again. The prefixes keep an id from equalling a path with the same text.
  std::string key;
  if (!status.session_id.empty()) {
    key = "id:" + status.session_id;
  } else if (!transcript.empty()) {
    key = "path:" + transcript;
  }
  if (key.empty() || watcher == nullptr) {
    Drop(id);
    return "";
  }
  auto tail = tails_.find(id);
  if (tail == tails_.end() || keys_[id] != key) {
    agents::activity::Target t;
    t.id = id;
    t.tool = "claude-code";
    t.session_id = status.session_id;
    t.dir = f.dir;
    t.cwd = status.cwd;
    std::string path = watcher->ClaudeTranscript(t);
    if (path.empty() && !transcript.empty()) {
      agents::activity::Target by_path;
      by_path.id = id;
      by_path.tool = "claude-code";
      by_path.transcript = transcript;
      path = watcher->ClaudeTranscript(by_path);
    }
    // Nothing is remembered for a transcript that wasn't found, so the next call looks again.
    if (path.empty()) {
      Drop(id);
      return "";
    }
    // emplace would leave an existing entry as it is, so the old tail has to go first.
    tails_.erase(id);
    tail = tails_.emplace(id, TitleTail(path)).first;
    keys_[id] = key;
  }
  return tail->second.Read();
}

std::vector<std::string> OwnTitles::Of(const std::filesystem::path& claude_sessions, const std::filesystem::path& hooks,
                                       const agents::activity::Watcher* watcher, const Found& f) {
  const std::string id = f.ID();
  if (f.tool != ClaudeCode || f.background || !f.distro.empty()) {
    Drop(id);
    return {};
  }
  const std::filesystem::path file = std::to_string(f.pid) + ".json";
  OwnStatus status;
  if (auto bytes = SmallFile(claude_sessions / file)) {
    if (auto s = ParseOwnStatus(*bytes, f.start)) status = std::move(*s);
  }
  OwnHook hook;
  if (auto bytes = SmallFile(hooks / file)) {
    if (auto h = ParseOwnHook(*bytes, f.start)) hook = std::move(*h);
  }
  // The status file's id wins and the hook's only fills a gap. This must come before AITitle,
  // which builds its key from the id.
  if (status.session_id.empty()) status.session_id = hook.session;
  std::vector<std::string> out;
  if (!status.name.empty()) out.push_back(status.name);
  if (std::string ai = TrimTitle(AITitle(id, status, hook.transcript, watcher, f)); !ai.empty()) out.push_back(ai);
  // unique removes only neighbours, so it needs the sorted order. When the name and the ai title
  // are the same, one is left.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void OwnTitles::Keep(const std::vector<std::string>& ids) {
  const std::set<std::string> keep(ids.begin(), ids.end());
  std::erase_if(tails_, [&](const auto& kv) { return !keep.contains(kv.first); });
  std::erase_if(keys_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// Compares against the unchanged input and edits a copy, so the order of sessions doesn't matter
// and both claimants lose a shared title. From {Shared, Mine} and {Shared} in one app come {Mine}
// and an empty list.
std::vector<Found> WithoutShared(const std::vector<Found>& found) {
  std::vector<Found> out = found;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& s = found[i];
    // Without a known app there is no group to compare with.
    if (s.app_pid == 0) continue;
    std::set<std::string> claimed;
    bool blind = false;
    for (size_t j = 0; j < found.size(); ++j) {
      const Found& o = found[j];
      if (j == i || o.app_pid != s.app_pid) continue;
      if (o.tool == s.tool && o.own_titles.empty()) blind = true;
      // Titles of other tools in the app count here too. Keys are compared rather than text, so
      // spaces at the ends or a decomposed accent don't hide a match.
      for (const std::string& t : o.own_titles) claimed.insert(TitleKey(t));
    }
    std::vector<std::string>& titles = out[i].own_titles;
    if (blind) {
      titles.clear();
    } else {
      std::erase_if(titles, [&](const std::string& t) { return claimed.contains(TitleKey(t)); });
    }
  }
  return out;
}

}  // namespace quillmere::agents::sessions
