#pragma once
// Capture sources: what every source of a display's pictures offers (Desktop
// Duplication, the GDI grabber, the stand-in between two duplications), the
// graphics card objects duplication shares with the converter and the
// hardware encoder, and the GDI grabber's logic over one copy operation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::winscreen {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// BGRA rows on the processor.
struct Pixels {
  const uint8_t* data = nullptr;
  int stride = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual void Close() = 0;
  virtual std::string Name() = 0;
  // Waits at most wait for a new picture; true when one came.
  virtual base::Result<bool> Next(Duration wait) = 0;
  virtual base::Result<Pixels> GetPixels() = 0;
  // The picture on the graphics card; nullptr for GDI.
  virtual void* Texture() = 0;
  // When the display showed the picture and when the source got it; zero when unknown.
  virtual std::pair<Clock::time_point, Clock::time_point> Times() = 0;

  // Desktop Duplication: pictures only for the processor from now on.
  virtual base::Status ReadOnly() { return base::Ok(); }
  // The GDI grabber: looks faster for a while after input; the next picture counts as new.
  virtual bool Gdi() const { return false; }
  virtual void Stir(Clock::time_point /*at*/) {}
  virtual void Afresh() {}
};

// The source between closing one duplication and opening the next.
class LostSource final : public Source {
 public:
  void Close() override {}
  std::string Name() override { return "nothing"; }
  base::Result<bool> Next(Duration) override;
  base::Result<Pixels> GetPixels() override;
  void* Texture() override { return nullptr; }
  std::pair<Clock::time_point, Clock::time_point> Times() override { return {}; }
};

// The DXGI adapter and output that show a display, with its Direct3D device.
class Graphics {
 public:
  virtual ~Graphics() = default;
  virtual std::string Name() = 0;
  virtual uint32_t Vendor() = 0;
  virtual bool Software() = 0;   // a software renderer
  virtual bool Unguarded() = 0;  // not protected for use from several threads
  virtual bool Removed() = 0;    // the device reports it was removed
  virtual void* Device() = 0;    // the ID3D11Device
  virtual void Close() = 0;
};

// The graphics card's conversion of the duplicated picture to NV12.
class Converter {
 public:
  virtual ~Converter() = default;
  // The NV12 texture written; ErrLost when the device went away.
  virtual base::Result<void*> Convert(void* texture) = 0;
  virtual void Forget() = 0;
  virtual int w() const = 0;
  virtual int h() const = 0;
  virtual void Close() = 0;
};

// The wait between two GDI looks: 30 a second while the picture changes or
// the user is active, else 150 ms.
Duration GdiPace(Clock::time_point now, Clock::time_point got_at, Clock::time_point got_before,
                 Clock::time_point stirred);

// Copies the display's rectangle; ErrLost when the copy fails.
class Blitter {
 public:
  virtual ~Blitter() = default;
  virtual base::Result<std::span<const uint8_t>> Grab() = 0;
  virtual void Close() = 0;
};

// The GDI grabber: copies on its own pace and passes a picture on only when
// it changed.
class Grabber final : public Source {
 public:
  Grabber(std::unique_ptr<Blitter> blitter, int w, int h, base::Context stop = base::Context::Background());
  ~Grabber() override { Close(); }
  void Close() override;
  std::string Name() override { return "GDI"; }
  base::Result<bool> Next(Duration wait) override;
  base::Result<Pixels> GetPixels() override;
  void* Texture() override { return nullptr; }
  std::pair<Clock::time_point, Clock::time_point> Times() override;
  bool Gdi() const override { return true; }
  void Stir(Clock::time_point at) override { stirred_ = at; }
  void Afresh() override { seen_ = false; }

 private:
  std::unique_ptr<Blitter> blitter_;
  int w_, h_;
  base::Context stop_;
  std::vector<uint8_t> last_;
  bool seen_ = false;
  Clock::time_point looked_at_{}, got_at_{}, got_before_{}, stirred_{};
  Duration took_{0};
};

}  // namespace quillmere::winscreen
