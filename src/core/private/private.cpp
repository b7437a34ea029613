#include "core/private/private.h"

#include "core/base/path_text.h"

namespace quillmere::private_ {

base::Status Folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(path)));
  if (Check(path)) return base::Ok();
  return internal::Protect(path);
}

}  // namespace quillmere::private_
