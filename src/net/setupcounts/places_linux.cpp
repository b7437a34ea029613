/*
 * Gives the system's temporary folder as the only test place, or none when the lookup fails.
 */
#include <system_error>

#include "net/setupcounts/counts.h"

namespace quillmere::setupcounts {

std::vector<std::filesystem::path> TestPlaces() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  return {temp};
}

}  // namespace quillmere::setupcounts
