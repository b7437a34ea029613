#include "agents/activity/tail.h"

#include <algorithm>
#include <cstring>

namespace quillmere::agents::activity {

namespace {

constexpr size_t kCarry = 160;          // bytes kept of an over-long line across reads
constexpr size_t kPartialKeep = 65536;  // larger partial storage is released after its line
constexpr size_t kMaxID = 99;
constexpr int64_t kScanStep = 8 << 20;
constexpr size_t kScanLine = 65536;  // longest line the head scan passes on

}  // namespace

Tail::Tail(std::filesystem::path path, int64_t first, std::string id)
    : path_(std::move(path)), first_(first), needle_("\"" + id + "\":\"") {}

TailRead Tail::Read(Lines& lines, std::span<char> buf, int64_t budget) {
  TailRead out;
  auto stat = StatFile(path_);
  if (!stat) {
    out.status = base::Fail(stat.error());
    return out;
  }
  const FileInfo now = *stat;
  if (info_ && (!info_->SameFile(now) || now.size < off_)) {
    lines.Reset();
    info_.reset();
  }
  if (!info_) {
    off_ = std::max<int64_t>(0, now.size - first_);
    partial_.clear();
    long_ = false;
    carry_.clear();
    from_ = off_;
    drop_ = off_ > 0;
    out.fresh = true;
  }
  info_ = now;
  if (off_ >= now.size || buf.empty()) return out;

  auto file = ReadOnlyFile::Open(path_);
  if (!file) {
    out.status = base::Fail(file.error());
    return out;
  }
  ids_.clear();
  const int64_t limit = std::min({budget, now.size - off_, kMaxReadPerCall});
  while (out.read < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - out.read, static_cast<int64_t>(buf.size())));
    auto got = file->ReadAt(off_, buf.data(), want);
    if (!got) {
      // The ids found so far are real results: report them all the same.
      out.status = base::Fail(got.error());
      break;
    }
    if (*got == 0) break;
    Feed(lines, std::string_view(buf.data(), *got));
    off_ += static_cast<int64_t>(*got);
    out.read += static_cast<int64_t>(*got);
  }
  for (const auto& id : ids_) lines.Finished(id);
  ids_.clear();
  return out;
}

void Tail::Feed(Lines& lines, std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      Piece(lines, bytes.substr(start), false);
      return;
    }
    Piece(lines, bytes.substr(start, nl - start), true);
    start = nl + 1;
  }
}

void Tail::Piece(Lines& lines, std::string_view piece, bool newline) {
  if (drop_) {
    // Skipped: the start of this line lies before the window.
  } else if (long_) {
    ScanIDs(piece);
  } else if (partial_.size() + piece.size() > static_cast<size_t>(kLongLine)) {
    long_ = true;
    const std::string head = std::move(partial_);
    partial_.clear();
    ScanIDs(head);
    ScanIDs(piece);
  } else if (!newline || !partial_.empty()) {
    partial_.append(piece);
    if (newline && !partial_.empty()) lines.Line(partial_);
  } else if (!piece.empty()) {
    lines.Line(piece);
  }
  if (newline) {
    drop_ = false;
    long_ = false;
    carry_.clear();
    partial_.clear();
    if (partial_.capacity() > kPartialKeep) std::string().swap(partial_);
  }
}

void Tail::ScanIDs(std::string_view piece) {
  if (piece.empty()) return;
  if (!carry_.empty()) {
    // A needle cut by the last read: count only matches that begin in the
    // carried bytes and end in this piece, as the others were found before.
    std::string joined = carry_;
    joined.append(piece.substr(0, std::min(kCarry, piece.size())));
    Find(joined, carry_.size(), carry_.size());
  }
  Find(piece, piece.size(), 0);
  std::string next = carry_;
  if (piece.size() >= kCarry) {
    next.assign(piece.substr(piece.size() - kCarry));
  } else {
    next.append(piece);
    if (next.size() > kCarry) next.erase(0, next.size() - kCarry);
  }
  carry_ = std::move(next);
}

void Tail::Find(std::string_view text, size_t mustStartBefore, size_t mustEndFrom) {
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(needle_, from);
    if (at == std::string_view::npos || at >= mustStartBefore) return;
    const size_t idStart = at + needle_.size();
    const size_t quote = text.find('"', idStart);
    if (quote == std::string_view::npos) return;
    const size_t len = quote - idStart;
    if (len >= 1 && len <= kMaxID && quote >= mustEndFrom) ids_.emplace_back(text.substr(idStart, len));
    from = quote;
  }
}

PrefixScan::PrefixScan(std::filesystem::path path, std::string prefix, int64_t end, int64_t step)
    : path_(std::move(path)), prefix_(std::move(prefix)), end_(end), step_(step > 0 ? step : kScanStep) {}

int64_t PrefixScan::Step(std::vector<char>& buf, const std::function<void(std::string_view)>& receiver) {
  if (Done()) return 0;
  auto file = ReadOnlyFile::Open(path_);
  if (!file) {
    end_ = 0;
    return 0;
  }
  const int64_t chunk = std::min(end_ - off_, step_);
  const size_t need = carry_.size() + static_cast<size_t>(chunk);
  if (buf.size() < need) buf = std::vector<char>(need);
  std::memcpy(buf.data(), carry_.data(), carry_.size());
  size_t got = 0;
  while (got < static_cast<size_t>(chunk)) {
    auto n = file->ReadAt(off_ + static_cast<int64_t>(got), buf.data() + carry_.size() + got,
                          static_cast<size_t>(chunk) - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got == 0) {
    end_ = 0;
    return 0;
  }
  off_ += static_cast<int64_t>(got);
  const std::string_view text(buf.data(), carry_.size() + got);
  const bool skip = carry_.empty() && mid_line_;
  carry_.clear();

  size_t start = 0;
  bool first = true;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    const std::string_view line = text.substr(start, nl - start);
    if (!(first && skip) && line.size() <= kScanLine && line.starts_with(prefix_)) receiver(line);
    first = false;
    start = nl + 1;
  }
  if (start < text.size()) {
    const std::string_view rest = text.substr(start);
    const bool restSkipped = first && skip;
    const bool couldMatch = rest.size() < prefix_.size() ? std::string_view(prefix_).starts_with(rest)
                                                         : rest.starts_with(prefix_);
    // A rest already longer than a passed line can be is never passed on:
    // carrying only its start would pass a cut line as whole.
    if (!restSkipped && couldMatch && rest.size() <= kScanLine) {
      carry_.assign(rest);
      mid_line_ = false;
    } else {
      mid_line_ = true;
    }
  } else {
    mid_line_ = false;
  }
  return static_cast<int64_t>(got);
}

}  // namespace quillmere::agents::activity
