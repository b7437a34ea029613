/*
 * Copies the bytes between path and text, with no check or conversion.
 */
#include "core/base/path_text.h"

namespace quillmere::base {

std::string PathText(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path PathFromText(std::string_view text) { return std::string(text); }

}  // namespace quillmere::base
