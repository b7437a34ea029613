#include <chrono>
#include <filesystem>
#include <system_error>

#include "agents/disk/git.h"
#include "core/base/path_text.h"

namespace quillmere::agents::disk {

int64_t ModifiedMs(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(base::PathFromText(path), ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

}  // namespace quillmere::agents::disk
