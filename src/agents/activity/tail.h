#pragma once
// Follows a transcript file of JSON lines that another program is writing: each
// Read hands the lines appended since the last one to a sink, starting a new
// file from a window at its end, noticing a replaced or truncated file, and
// bounding both the bytes read per call and the bytes held of one line. The
// head scan reads the part before that window for lines of one prefix.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/activity/tail_file.h"
#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::agents::activity {

inline constexpr int64_t kLongLine = 262144;        // longest line passed on
inline constexpr int64_t kMaxReadPerCall = 4194304;  // bytes one Read takes at most
inline constexpr int64_t kSessionWindow = 8 << 20;   // a fresh start's window, session files
inline constexpr int64_t kHelperWindow = 1 << 20;    // the same for helper-agent files

// The receiver of a tail's lines.
class Lines {
 public:
  virtual ~Lines() = default;
  // The file was replaced or truncated: what was learnt from it is stale.
  virtual void Reset() = 0;
  // One complete line without its newline, never empty, at most kLongLine
  // bytes; a view valid only during the call.
  virtual void Line(std::string_view line) = 0;
  // A tool-call id found inside a line too long to be passed on.
  virtual void Finished(std::string_view id) = 0;
};

struct TailRead {
  int64_t read = 0;
  bool fresh = false;  // this call started the file afresh
  base::Status status;
};

class Tail {
 public:
  // first: how far before the end a fresh start begins; id: the JSON key of
  // tool-call ids ("tool_use_id", "call_id").
  Tail(std::filesystem::path path, int64_t first, std::string id);

  // Reads what was appended, at most budget bytes and at most 4 MiB, through buf.
  TailRead Read(Lines& lines, std::span<char> buf, int64_t budget);

  const std::filesystem::path& Path() const { return path_; }
  // The modification time at the last read; zero before it.
  base::Time Modified() const { return info_ ? info_->modified : base::Time{}; }
  // Where the present reading began; 0 when the file was read from its start.
  int64_t From() const { return from_; }
  int64_t Offset() const { return off_; }

 private:
  void Feed(Lines& lines, std::string_view bytes);
  void Piece(Lines& lines, std::string_view piece, bool newline);
  void ScanIDs(std::string_view piece);
  void Find(std::string_view text, size_t mustStartBefore, size_t mustEndFrom);

  std::filesystem::path path_;
  int64_t first_;
  std::string needle_;
  std::optional<FileInfo> info_;
  int64_t off_ = 0;
  int64_t from_ = 0;
  std::string partial_;
  bool drop_ = false;
  bool long_ = false;
  std::string carry_;
  std::vector<std::string> ids_;
};

// Reads bytes 0 to end of a transcript in steps of at most 8 MiB and passes on
// the lines that begin with prefix.
class PrefixScan {
 public:
  // step: bytes read per step at most (8 MiB; smaller only in tests).
  PrefixScan(std::filesystem::path path, std::string prefix, int64_t end, int64_t step = 8 << 20);

  bool Done() const { return off_ >= end_; }
  // One step: buf is the caller's scan buffer, grown when too small; receiver
  // gets each matching line, a view valid only during the call. Answers the
  // bytes read, 0 once the scan is over.
  int64_t Step(std::vector<char>& buf, const std::function<void(std::string_view)>& receiver);

 private:
  std::filesystem::path path_;
  std::string prefix_;
  int64_t off_ = 0;
  int64_t end_;
  int64_t step_;
  std::string carry_;
  bool mid_line_ = false;
};

}  // namespace quillmere::agents::activity
