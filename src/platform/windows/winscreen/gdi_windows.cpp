// The GDI grabber's copy: BitBlt of the display's rectangle into a DIB section.

#include <windows.h>

#include "core/base/format.h"
#include "platform/windows/winscreen/errors.h"
#include "platform/windows/winscreen/gdi.h"

namespace quillmere::winscreen {
namespace {

class GdiBlitter final : public Blitter {
 public:
  ~GdiBlitter() override { Close(); }

  base::Status Open(int x, int y, int w, int h) {
    x_ = x, y_ = y, w_ = w, h_ = h;
    screen_ = GetDC(nullptr);
    if (screen_ == nullptr) return base::Fail("the desktop can't be reached (no session at a screen?)");
    memory_ = CreateCompatibleDC(screen_);
    if (memory_ == nullptr) return base::Fail("CreateCompatibleDC failed");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr || bits == nullptr) return base::Failf("CreateDIBSection failed for %d×%d", w, h);
    before_ = SelectObject(memory_, bitmap_);
    now_ = static_cast<const uint8_t*>(bits);
    return base::Ok();
  }

  base::Result<std::span<const uint8_t>> Grab() override {
    if (!BitBlt(memory_, 0, 0, w_, h_, screen_, x_, y_, SRCCOPY | CAPTUREBLT)) return base::Fail(ErrLost());
    GdiFlush();
    return std::span<const uint8_t>(now_, size_t(w_) * h_ * 4);
  }

  void Close() override {
    if (memory_ != nullptr && before_ != nullptr) SelectObject(memory_, before_);
    if (memory_ != nullptr) DeleteDC(memory_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (screen_ != nullptr) ReleaseDC(nullptr, screen_);
    memory_ = nullptr;
    bitmap_ = nullptr;
    screen_ = nullptr;
    before_ = nullptr;
  }

 private:
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ before_ = nullptr;
  const uint8_t* now_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<Source>> NewGdiGrabber(int x, int y, int w, int h) {
  auto b = std::make_unique<GdiBlitter>();
  if (base::Status st = b->Open(x, y, w, h); !st) return base::Fail(st.error());
  return std::unique_ptr<Source>(std::make_unique<Grabber>(std::move(b), w, h));
}

}  // namespace quillmere::winscreen
