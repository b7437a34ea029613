#pragma once
// The program's icon, drawn by the program: a blue "Q" whose tail reaches out
// at the lower right, in the six sizes Windows asks for (tray, title bar,
// taskbar, Start menu, Explorer's large views).

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere::winui {

inline constexpr std::array<int, 6> kIconSizes = {16, 24, 32, 48, 64, 256};

// The icon at size × size pixels: straight-alpha RGBA, rows packed. Every
// size is drawn from the same outline, its edges smoothed to the pixel.
std::vector<uint8_t> IconPixels(int size);

// The icon file (Quillmere.ico): one PNG image at 32 bits a pixel for each of
// kIconSizes, smallest first. Made once; empty only where PNG encoding fails.
std::string_view IconFile();

}  // namespace quillmere::winui
