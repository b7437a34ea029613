#include <system_error>

#include "setupcounts/counts.h"

namespace quillmere::setupcounts {

std::vector<std::filesystem::path> TestPlaces() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  return {temp};
}

std::filesystem::path ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace quillmere::setupcounts
