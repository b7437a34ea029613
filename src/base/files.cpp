#include "base/files.h"

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"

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
    tell = told.size() < kMostTold && told.insert(path.string()).second;
  }
  if (tell) Logf("files: skipped %s: not a regular file", path.string());
  return Error::Wrap(path.string(), ErrNotRegularFile());
}

Result<std::string> ReadOnce(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::Open(path);
  if (!file) return Fail(file.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = file->ReadAt(static_cast<int64_t>(data.size()), buf, sizeof buf);
    if (!n) return Fail(Error::Wrap(path.string(), n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

}  // namespace internal

Status CheckRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return Fail(Error::FromSystem(ec, "stat", path.string()));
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

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path tmp =
      path.string() + Sprintf(".%08x.tmp", static_cast<uint32_t>(rng()));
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

}  // namespace quillmere::base
