#include "core/logfile/logfile.h"

#include <filesystem>
#include <system_error>

#include "core/base/path_text.h"

namespace quillmere::logfile {

namespace {

constexpr int64_t kMinLimit = 4096;

// Deletes the older copy and renames the file to its name; whether the rename worked. Both act on the names
// themselves: a link at either is removed or moved, never what it points at.
bool PutAside(const std::filesystem::path& path) {
  const std::filesystem::path older = base::PathPlus(path, ".1");
  std::error_code ec;
  std::filesystem::remove(older, ec);
  std::filesystem::rename(path, older, ec);
  return !ec;
}

}  // namespace

const base::Error& ErrClosed() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("file already closed"));
  return e;
}

void LogStaysOnStderr(const base::Error& why) { base::Logf("%s; logging to standard error", why.message()); }

File::~File() { (void)Close(); }

base::Result<std::shared_ptr<File>> File::Open(const std::filesystem::path& path, int64_t limit) {
  if (limit < kMinLimit) limit = kMinLimit;
  // The size is read from the open file, never through the name: a link there is neither followed nor moved.
  auto h = internal::OpenAppend(path);
  if (!h) return base::Fail(h.error());
  if (internal::SizeOf(*h).value_or(0) >= limit) {
    (void)internal::CloseHandle(*h);
    PutAside(path);
    h = internal::OpenAppend(path);
    if (!h) return base::Fail(h.error());
  }
  std::shared_ptr<File> file(new File(path, limit));
  file->f_ = *h;
  file->size_ = internal::SizeOf(*h).value_or(0);
  return file;
}

base::Result<std::shared_ptr<File>> File::Use(const std::filesystem::path& path, int64_t limit) {
  auto file = Open(path, limit);
  if (!file) return file;
  {
    std::lock_guard lock((*file)->mu_);
    (*file)->crash_ = true;
    internal::SetCrashOutput((*file)->f_);
  }
  base::SetLogOutput(*file);
  internal::QuietStdio();
  return file;
}

base::Result<size_t> File::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (f_ == kNoHandle) return base::Fail(ErrClosed());
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > limit_) Rotate();
  auto n = internal::WriteAll(f_, bytes);
  if (n) size_ += static_cast<int64_t>(*n);
  return n;
}

void File::Rotate() {
  if (!PutAside(path_)) (void)internal::TruncateInPlace(path_);
  auto h = internal::OpenAppend(path_);
  if (!h) return;  // keep writing to the old handle rather than lose lines
  (void)internal::CloseHandle(f_);
  f_ = *h;
  size_ = internal::SizeOf(*h).value_or(0);
  if (crash_) internal::SetCrashOutput(f_);
}

Handle File::Fd() {
  std::lock_guard lock(mu_);
  if (f_ == kNoHandle) return kNoHandle;
  return internal::Inheritable(f_);
}

base::Status File::Close() {
  std::lock_guard lock(mu_);
  if (f_ == kNoHandle) return base::Ok();
  if (crash_) {
    internal::SetCrashOutput(kNoHandle);
    crash_ = false;
  }
  const Handle h = f_;
  f_ = kNoHandle;
  return internal::CloseHandle(h);
}

}  // namespace quillmere::logfile
