#pragma once
// A folder of its own for a test, removed with all it holds when the test is done. Each is made new where nothing
// was (a random name, tried again should it be taken), so tests running at the same time, in this checkout or
// another, never share one.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/path_text.h"

namespace quillmere::base {

class TempDir {
 public:
  // Under the system's temporary folder; the prefix says whose it is when one is left behind.
  explicit TempDir(std::string_view prefix = "qm-test") {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path parent = fs::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
      path_ = parent / PathFromText(std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(path_, ec)) return;
      if (ec) break;
    }
    throw std::runtime_error("no new folder could be made under " + PathText(parent));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return PathText(path_); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::base
