#include <system_error>

#include "core/proc/proc.h"

namespace quillmere::proc {

base::Result<std::filesystem::path> RunningProgram() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "readlink", "/proc/self/exe"));
  return p;
}

}  // namespace quillmere::proc
