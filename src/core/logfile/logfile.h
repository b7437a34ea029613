#pragma once
// A size-limited log file with one older copy ("<path>.1").
//
// A write that would take the file past its limit first moves it aside (or,
// when another process holds it without allowing that, empties it in place),
// so a long-running program never fills the disk and never loses its log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/log.h"

namespace quillmere::logfile {

using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// Returned by Write after Close.
const base::Error& ErrClosed();  // "file already closed"

class File : public base::LogOutput {
 public:
  ~File() override;

  // Limits below 4096 become 4096. A file already at or over the limit is moved aside first. Only a regular file
  // is opened, and never through a link: anything else at path (a link, a folder, a FIFO, a device) fails with
  // base::ErrNotRegularFile, at once and untouched.
  static base::Result<std::shared_ptr<File>> Open(const std::filesystem::path& path, int64_t limit);
  // Open, then make the file the process-wide log and the crash report's
  // destination, and point standard output and error at the null device.
  static base::Result<std::shared_ptr<File>> Use(const std::filesystem::path& path, int64_t limit);

  base::Result<size_t> Write(std::string_view bytes);
  // The open file's handle, made inheritable for a child process; kNoHandle when closed.
  Handle Fd();
  base::Status Close();

  int64_t limit() const { return limit_; }
  void WriteLog(std::string_view line) override { (void)Write(line); }

 private:
  File(std::filesystem::path path, int64_t limit) : path_(std::move(path)), limit_(limit) {}
  void Rotate();

  std::mutex mu_;
  const std::filesystem::path path_;
  const int64_t limit_;
  Handle f_ = kNoHandle;
  int64_t size_ = 0;
  bool crash_ = false;
};

// The one line a program that goes on without its log file logs: why the file did not open, and that its log
// stays on standard error.
void LogStaysOnStderr(const base::Error& why);

namespace internal {
// The platform's side of the log file.
base::Result<Handle> OpenAppend(const std::filesystem::path& path);
base::Result<int64_t> SizeOf(Handle h);
base::Result<size_t> WriteAll(Handle h, std::string_view bytes);
base::Status CloseHandle(Handle h);
base::Status TruncateInPlace(const std::filesystem::path& path);
Handle Inheritable(Handle h);
// Where crash reports go from now on; kNoHandle switches them off.
void SetCrashOutput(Handle h);
void QuietStdio();
}  // namespace internal

}  // namespace quillmere::logfile
