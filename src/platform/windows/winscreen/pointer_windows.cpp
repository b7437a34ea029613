// The pointer from the cursor information and the cursor's bitmaps.

#include <windows.h>

#include "platform/windows/winscreen/pointer.h"

namespace quillmere::winscreen {
namespace {

struct Bitmap {
  base::Bytes pixels;
  int w = 0, h = 0;
};

// Copies a bitmap out as 32-bit BGRA rows whatever its own depth, or gives nothing for a null
// handle, a failed call or an unexpected size. The height may reach 2048, twice the width's limit,
// because a monochrome cursor's mask holds two pictures one above the other.
std::optional<Bitmap> BitmapPixels(HDC dc, HBITMAP bitmap) {
  if (bitmap == nullptr) return std::nullopt;
  BITMAP desc{};
  if (GetObjectW(bitmap, sizeof desc, &desc) == 0) return std::nullopt;
  if (desc.bmWidth < 1 || desc.bmWidth > 1024 || desc.bmHeight < 1 || desc.bmHeight > 2048) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = desc.bmWidth;
  // The minus sign asks for the top row first; with a positive height the rows would come bottom
  // up and the pointer would stand on its head.
  info.bmiHeader.biHeight = -desc.bmHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  Bitmap out{base::Bytes(size_t(desc.bmWidth) * desc.bmHeight * 4), desc.bmWidth, desc.bmHeight};
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(desc.bmHeight), out.pixels.data(), &info, DIB_RGB_COLORS) == 0) {
    return std::nullopt;
  }
  return out;
}

class WindowsCursor final : public CursorReader {
 public:
  std::optional<CursorInfo> Info() override {
    CURSORINFO ci{};
    // GetCursorInfo fails unless the structure's size is filled in beforehand.
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return std::nullopt;
    return CursorInfo{(ci.flags & CURSOR_SHOWING) != 0, reinterpret_cast<uintptr_t>(ci.hCursor), ci.ptScreenPos.x,
                      ci.ptScreenPos.y};
  }

  CursorPicture Read(uintptr_t cursor) override {
    CursorPicture out;
    ICONINFO icon{};
    if (!GetIconInfo(reinterpret_cast<HICON>(cursor), &icon)) return out;
    out.hot_x = static_cast<int>(icon.xHotspot);
    out.hot_y = static_cast<int>(icon.yHotspot);
    if (HDC dc = GetDC(nullptr); dc != nullptr) {
      if (icon.hbmColor != nullptr) {
        std::optional<Bitmap> colour = BitmapPixels(dc, icon.hbmColor);
        std::optional<Bitmap> mask = BitmapPixels(dc, icon.hbmMask);
        if (colour) {
          // The mask goes along only when it matches the colour bitmap's size, since both are
          // indexed by the same pixel numbers.
          const bool same = mask && mask->w == colour->w && mask->h == colour->h;
          out.picture = PointerPicture(colour->pixels, same ? std::span<const uint8_t>(mask->pixels)
                                                            : std::span<const uint8_t>(),
                                       colour->w, colour->h, true);
        }
      } else if (std::optional<Bitmap> mask = BitmapPixels(dc, icon.hbmMask)) {
        // Half the bitmap's height is the pointer's: a 32×64 mask makes a 32×32 picture.
        out.picture = PointerPicture({}, mask->pixels, mask->w, mask->h / 2, false);
      }
      ReleaseDC(nullptr, dc);
    }
    // GetIconInfo hands over fresh copies of both bitmaps, which the caller must delete; without
    // this, each new pointer shape would leak GDI handles.
    if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
    if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
    return out;
  }
};

}  // namespace

std::shared_ptr<CursorReader> NewCursorReader() { return std::make_shared<WindowsCursor>(); }

}  // namespace quillmere::winscreen
