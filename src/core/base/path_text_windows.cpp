#include "core/base/path_text.h"

#include "core/base/windows_text.h"

namespace quillmere::base {

std::string PathText(const std::filesystem::path& path) { return Narrow(path.native()); }

// Not the library's own UTF-8 reading, which throws on bytes that are no UTF-8.
std::filesystem::path PathFromText(std::string_view text) { return Wide(text); }

}  // namespace quillmere::base
