#include "platform/linux/linuxscreen/pointer_linux.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/base/log.h"
#include "core/base/png.h"
#include "platform/linux/desktop/extension.h"
#include "platform/linux/linuxscreen/bus_linux.h"

namespace quillmere::linuxscreen {

namespace {

// The pointer's look in the shell's answer; nothing while no pointer shows.
// The cast sends the look only after it changes, does not follow it while
// paused, and may not record the change at all.
std::optional<host::screen::Shape> ShellPointer(std::vector<uint8_t> png, int32_t w, int32_t h, int32_t hot_x,
                                                int32_t hot_y) {
  // A look is at most 256 pixels a side, as the cast's.
  if (png.empty() || png.size() > (1u << 20) || w <= 0 || h <= 0 || w > 256 || h > 256) return std::nullopt;
  return host::screen::Shape{float(w), float(h), float(hot_x), float(hot_y), std::move(png)};
}

// The pointer's bitmap as a PNG; empty when the format is not one of the four 8-bit RGB orders.
base::Bytes CursorPng(const spa_meta_bitmap& b) {
  const uint32_t w = b.size.width, h = b.size.height;
  if (w == 0 || h == 0 || w > 256 || h > 256 || b.stride < int32_t(w * 4)) return {};
  int r, g, bl, a;
  switch (b.format) {
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, bl = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2, g = 1, bl = 0, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: r = 1, g = 2, bl = 3, a = 0; break;
    case SPA_VIDEO_FORMAT_ABGR: r = 3, g = 2, bl = 1, a = 0; break;
    default: return {};
  }
  const auto* src = reinterpret_cast<const uint8_t*>(&b) + b.offset;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = src + size_t(y) * size_t(b.stride) + x * 4;
      uint8_t* o = &rgba[(size_t(y) * w + x) * 4];
      o[0] = p[r], o[1] = p[g], o[2] = p[bl], o[3] = p[a];
    }
  }
  return base::EncodePng(w, h, base::PngPixels::kRgba, rgba).value_or(base::Bytes{});
}

}  // namespace

std::optional<CastPointer> PointerIn(const spa_buffer& buf) {
  const spa_meta* meta = spa_buffer_find_meta(&buf, SPA_META_Cursor);
  const auto* c = meta != nullptr && meta->size >= sizeof(spa_meta_cursor)
                      ? static_cast<const spa_meta_cursor*>(meta->data)
                      : nullptr;
  if (c == nullptr || !spa_meta_cursor_is_valid(c)) return std::nullopt;
  CastPointer cast{.x = double(c->position.x), .y = double(c->position.y), .look = std::nullopt};
  // The bitmap comes only when the look changed.
  if (c->bitmap_offset >= sizeof(spa_meta_cursor) && c->bitmap_offset <= meta->size - sizeof(spa_meta_bitmap)) {
    const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(reinterpret_cast<const uint8_t*>(c) + c->bitmap_offset);
    // The bitmap's pixels lie within the meta's room, or it is not read.
    const size_t room = meta->size - c->bitmap_offset;
    const size_t pixels = size_t(bitmap->size.height) * size_t(std::max(bitmap->stride, 0));
    if (bitmap->size.width > 0 && bitmap->size.height > 0 && bitmap->offset >= sizeof(spa_meta_bitmap) &&
        bitmap->offset <= room && pixels <= room - bitmap->offset) {
      host::screen::Shape shape;
      shape.png = CursorPng(*bitmap);
      shape.w = float(bitmap->size.width);
      shape.h = float(bitmap->size.height);
      shape.hot_x = float(c->hotspot.x);
      shape.hot_y = float(c->hotspot.y);
      if (!shape.png.empty()) cast.look = std::move(shape);
    }
  }
  return cast;
}

// A white arrow with a black edge, its tip at (x, y), into the luma plane.
void DrawPointer(const vscreen::Planes& p, int x, int y) {
  for (int row = 0; row < 18; ++row) {
    const int width = std::min(row, 11) + 1;
    for (int col = 0; col < width; ++col) {
      const int px = x + col, py = y + row;
      if (px < 0 || py < 0 || px >= p.w || py >= p.h) continue;
      const bool edge = col == 0 || col == width - 1 || row == 17;
      p.y[ptrdiff_t(py) * p.stride_y + px] = edge ? 16 : 235;
    }
  }
}

ShellLook::ShellLook(std::unique_ptr<sdbus::IConnection> conn, std::shared_ptr<Slot> slot, base::Duration limit)
    : slot_(std::move(slot)),
      limit_(limit),
      conn_(std::move(conn)),
      shell_(sdbus::createProxy(*conn_, desktop::kExtensionName, desktop::kExtensionPath)),
      loop_(std::make_unique<desktop::BusLoop>(*conn_, "linuxscreen")) {}

ShellLook::~ShellLook() { Close(); }

void ShellLook::Ask() {
  std::lock_guard call(call_mu_);
  {
    std::lock_guard lock(ask_mu_);
    if (closed_ || asking_ || !shell_) return;
    asking_ = true;
  }
  uint64_t asked = 0;
  {
    std::lock_guard l(slot_->mu);
    asked = slot_->looks;
  }
  try {
    shell_->callMethodAsync("Pointer")
        .onInterface(desktop::kExtensionInterface)
        .withTimeout(limit_)
        .uponReplyInvoke([this, asked](const sdbus::Error* e, std::vector<uint8_t> png, int32_t w, int32_t h,
                                       int32_t hot_x, int32_t hot_y) {
          if (e != nullptr) {
            base::Logf("linuxscreen: the pointer's look: %s", Message(*e));
            Told(std::nullopt, asked);
            return;
          }
          Told(ShellPointer(std::move(png), w, h, hot_x, hot_y), asked);
        });
  } catch (const sdbus::Error& e) {
    base::Logf("linuxscreen: the pointer's look: %s", Message(e));
    std::lock_guard lock(ask_mu_);
    asking_ = false;
  }
}

// On the look's loop.
void ShellLook::Told(std::optional<host::screen::Shape> shape, uint64_t asked) {
  std::function<void(const host::screen::Shape&)> tell;
  if (shape) {
    std::lock_guard l(slot_->mu);
    if (slot_->looks == asked) {
      slot_->look = *shape;
      ++slot_->looks;
      tell = slot_->shape;
    }
  }
  if (tell) tell(*shape);
  std::lock_guard l(ask_mu_);
  asking_ = false;
}

void ShellLook::Seek() {
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->look) return;
  }
  const auto now = base::Clock::now();
  {
    std::lock_guard lock(seek_mu_);
    if (now - last_seek_ < std::chrono::milliseconds(100)) return;
    last_seek_ = now;
  }
  Ask();
}

void ShellLook::Close() {
  std::lock_guard call(call_mu_);
  {
    std::lock_guard lock(ask_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Once the loop has stopped no answer comes; the proxy takes the ask still pending with it.
  loop_.reset();
  shell_.reset();
  conn_.reset();
}

}  // namespace quillmere::linuxscreen
