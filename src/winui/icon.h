#pragma once
// The program's icon file: six PNG images from 16 to 256 pixels.

#include <string_view>

namespace quillmere::winui {
extern const std::string_view kIconFile;
}  // namespace quillmere::winui
