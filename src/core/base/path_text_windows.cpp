#include "core/base/path_text.h"

#include "core/base/windows_text.h"

namespace quillmere::base {

std::string PathText(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace quillmere::base
