#include "core/base/path_text.h"

namespace quillmere::base {

std::string PathText(const std::filesystem::path& path) { return path.native(); }

}  // namespace quillmere::base
