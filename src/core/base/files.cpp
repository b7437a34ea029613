#include "core/base/files.h"

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::base {

const Error& ErrNotRegularFile() {
  static const Error& e = *new Error(Error::Sentinel("not a regular file"));
  return e;
}

namespace internal {

Error NotRegular(const std::filesystem::path& path) {
  // Readers look again and again (a watcher, a request loop): one line says
  // what was skipped without filling the log.
  static std::mutex& mu = *new std::mutex;
  static std::set<std::string>& told = *new std::set<std::string>;
  constexpr size_t kMostTold = 1024;
  bool tell = false;
  {
    std::lock_guard lock(mu);
    tell = told.size() < kMostTold && told.insert(PathText(path)).second;
  }
  if (tell) Logf("files: skipped %s: not a regular file", PathText(path));
  return Error::Wrap(PathText(path), ErrNotRegularFile());
}

Result<std::string> ReadOnce(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::Open(path);
  if (!file) return Fail(file.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = file->ReadAt(static_cast<int64_t>(data.size()), buf, sizeof buf);
    if (!n) return Fail(Error::Wrap(PathText(path), n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

}  // namespace internal

Status CheckRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return Fail(Error::FromSystem(ec, "stat", PathText(path)));
  if (!std::filesystem::is_regular_file(st)) return Fail(internal::NotRegular(path));
  return Ok();
}

Status UntilFree(const std::function<Status()>& op) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    Status s = op();
    if (s || !IsBusy(s.error()) || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::string data;
  Status s = UntilFree([&]() -> Status {
    auto r = internal::ReadOnce(path);
    if (!r) return Fail(r.error());
    data = std::move(*r);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return data;
}

Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return UntilFree([&] { return internal::RenameOnce(from, to); });
}

namespace {

// Writers of one path take turns; paths share a few locks, so the set stays small.
std::mutex& WriterLock(const std::filesystem::path& path) {
  static std::array<std::mutex, 64>& locks = *new std::array<std::mutex, 64>;
  return locks[std::filesystem::hash_value(path) % locks.size()];
}

bool IsHex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode,
                       std::string_view temporary) {
  std::lock_guard lock(WriterLock(path));
  const std::filesystem::path tmp = PathPlus(path, temporary);
  // A temporary still there was left by a write that was cut short.
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  if (Status s = internal::WriteNew(tmp, data, mode); !s) return s;
  if (Status s = ReplaceFile(tmp, path); !s) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return s;
  }
  return Ok();
}

Status WriteJsonFile(const std::filesystem::path& path, const Json& value, const JsonStyle& style) {
  return WriteFileAtomic(path, WriteJson(value, style));
}

Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, int mode) {
  std::lock_guard lock(WriterLock(path));
  return internal::WriteNew(path, data, mode, true);
}

void RemoveLeftovers(const std::filesystem::path& path, std::string_view temporary) {
  std::lock_guard lock(WriterLock(path));
  std::error_code ec;
  std::filesystem::remove(PathPlus(path, temporary), ec);
  const std::string prefix = PathText(path.filename()) + ".";
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string other = PathText(it->path().filename());
    if (other.size() != prefix.size() + 8 + 4 || !other.starts_with(prefix) || !other.ends_with(".tmp")) continue;
    if (!IsHex8(std::string_view(other).substr(prefix.size(), 8))) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

Result<std::filesystem::path> SetAside(const std::filesystem::path& path) {
  // "2026-12-27T23:15:00Z" as "20261227T231500Z".
  std::string stamp;
  for (char c : FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), true)) {
    if (c != '-' && c != ':') stamp += c;
  }
  std::filesystem::path aside = PathPlus(path, "." + stamp);
  std::error_code ec;
  for (int i = 2; std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found; ++i) {
    aside = PathPlus(path, "." + stamp + "-" + std::to_string(i));
  }
  if (Status s = ReplaceFile(path, aside); !s) return Fail(s.error());
  return aside;
}

}  // namespace quillmere::base
