#include <system_error>

#include "proc/proc.h"
#include "setupcounts/counts.h"

namespace quillmere::setupcounts {

std::vector<std::filesystem::path> TestPlaces() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  return {temp};
}

std::filesystem::path ProgramPath() { return proc::RunningProgram().value_or(std::filesystem::path()); }

}  // namespace quillmere::setupcounts
