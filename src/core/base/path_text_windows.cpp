#include "core/base/path_text.h"

#include "core/base/windows_text.h"

namespace quillmere::base {

std::string PathText(const std::filesystem::path& path) { return Narrow(path.native()); }

std::filesystem::path PathFromText(std::string_view text) { return std::filesystem::path(Wide(text)); }

}  // namespace quillmere::base
