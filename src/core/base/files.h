#pragma once
// Whole-file reads and atomic replacement of the system's persistent files,
// and the one way a file of the user's folders is opened for reading.
//
// Another program (a second copy of this one, an editor, a virus scanner) may
// hold a file for a moment; reads and renames that meet such a busy file are
// retried every 5 ms for up to 0.5 s before the last failure is returned.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::base {

// The failure of opening for reading something that is not a regular file.
const Error& ErrNotRegularFile();

// A regular file opened for reading, shared with programs that write or
// delete it. Opening never waits: a FIFO without a writer, a folder or a
// device where a file was expected fails at once with ErrNotRegularFile
// (logged once for each path), so no reader of the user's files can hold
// the program or its stop.
class ReadOnlyFile {
 public:
  static Result<ReadOnlyFile> Open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Up to n bytes at offset; 0 at the end of the file.
  Result<size_t> ReadAt(int64_t offset, char* out, size_t n);

 private:
  static constexpr intptr_t kNone = -1;
  explicit ReadOnlyFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// Ok when path names a regular file (links followed); ErrNotRegularFile,
// logged once for the path, when it names something else; the system's
// failure when it names nothing. Looks without opening, so it never waits.
Status CheckRegularFile(const std::filesystem::path& path);

// The whole file (a regular file only, see ReadOnlyFile), retried while busy.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Renames from over to, retried while busy.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The name every file is written through before it takes its place.
inline constexpr std::string_view kTemporary = ".tmp";
// Writes data whole to one fixed temporary name beside path (path followed
// by `temporary`) and renames it over path; the file gets the given mode
// (owner-only by default). A temporary left by a writer that was cut short
// is replaced, so at most one copy of a file's bytes is ever left beside it.
// Writes of one path within this process take turns.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode = 0600,
                       std::string_view temporary = kTemporary);
// WriteFileAtomic of the value's text in the given style.
Status WriteJsonFile(const std::filesystem::path& path, const Json& value,
                     const JsonStyle& style = kJsonFile);
// Writes data whole straight to path (created or cut to nothing first), with
// the mode: for the small switches the Windows side reads in place.
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, int mode = 0600);
// Removes what writers of path that were cut short (killed, the power lost)
// left beside it: path followed by `temporary`, and the names of the
// earlier writer ("<name>.<8 hex digits>.tmp"). The owner of a file calls it
// when it opens the file, before anything writes it. Failures are ignored.
void RemoveLeftovers(const std::filesystem::path& path, std::string_view temporary = kTemporary);
// Renames a file that can't be read as it should be out of the way, to
// path followed by "." and the time ("viewer.json.20261227T231500Z"), so
// nothing it held is lost and the owner can start afresh; the new path.
Result<std::filesystem::path> SetAside(const std::filesystem::path& path);

// Whether a failure means the file is held by someone else for now.
bool IsBusy(const Error& error);
// Runs op until it succeeds, fails with something other than busy, or 500 ms
// have passed, waiting 5 ms between tries.
Status UntilFree(const std::function<Status()>& op);

namespace internal {
// The platform's plain operations, without retries.
Result<std::string> ReadOnce(const std::filesystem::path& path);
// ErrNotRegularFile for path, and its log line the first time path meets it.
Error NotRegular(const std::filesystem::path& path);
Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates path exclusively with the mode (or, with `replace`, cut to nothing
// when it exists; never through a link), writes data and flushes it to disk.
Status WriteNew(const std::filesystem::path& path, std::string_view data, int mode, bool replace = false);
}  // namespace internal

}  // namespace quillmere::base
