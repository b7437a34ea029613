#include "base/files.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/format.h"

namespace quillmere::base {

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
