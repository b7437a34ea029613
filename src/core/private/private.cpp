#include "core/private/private.h"

#include <filesystem>

namespace quillmere::private_ {

base::Status Folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", path));
  if (Check(path)) return base::Ok();
  return internal::Protect(path);
}

}  // namespace quillmere::private_
