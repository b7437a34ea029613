#pragma once
// The Windows facilities the screen, its streams and their pipelines reach:
// one interface, so the logic runs against substitutes on Linux. The Windows
// form is WindowsSystem (system_windows.cpp).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "host/screen/screen.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/encoder.h"
#include "platform/windows/winscreen/inject.h"
#include "platform/windows/winscreen/pointer.h"
#include "platform/windows/winscreen/source.h"
#include "platform/windows/winscreen/transform.h"

namespace quillmere::winscreen {

// Keeps a thread on the input desktop.
class Follower {
 public:
  virtual ~Follower() = default;
  // Binds the thread to the input desktop when it changed: the new desktop's
  // name when that was a switch (the first binding to Default is none).
  virtual std::optional<std::string> Follow() = 0;
  // Puts the thread back on its own desktop.
  virtual void Close() = 0;
};

// Paints the picture test's pattern on the desktop.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void Paint(int i) = 0;
  // Gives the desktop back and has it redrawn.
  virtual void Close() = 0;
};

class System {
 public:
  virtual ~System() = default;

  // The attached displays, in enumeration order.
  virtual std::vector<Monitor> Monitors() = 0;
  // Display sizes and GDI copies in physical pixels.
  virtual void SeeRealPixels() {}
  // The process runs as the LocalSystem account.
  virtual bool IsSystem() { return false; }
  virtual std::shared_ptr<CursorReader> Cursor() = 0;
  // Why the picture cannot be had now: "locked", "secure_desktop" or "".
  virtual std::string DeskWait() { return ""; }
  virtual std::unique_ptr<Follower> NewFollower() { return nullptr; }
  // COM for the calling thread (multithreaded); the undo, or nothing when it failed.
  virtual std::function<void()> InitCom() { return {}; }

  virtual Media& MediaFoundation() = 0;
  virtual base::Result<std::unique_ptr<Graphics>> OpenGraphics(const std::string& device) = 0;
  virtual base::Result<std::unique_ptr<Source>> NewDuplication(Graphics& g, int w, int h) = 0;
  virtual base::Result<std::unique_ptr<Source>> NewGrabber(int x, int y, int w, int h) = 0;
  virtual base::Result<std::unique_ptr<Converter>> NewConverter(Graphics& g, int sw, int sh, int w, int h,
                                                                int fps) = 0;

  // The pattern painter of the picture test at (x, y) on the virtual desktop.
  virtual base::Result<std::unique_ptr<Painter>> NewPainter(int /*x*/, int /*y*/, int /*w*/, int /*h*/) {
    return base::Fail("no desktop to draw on");
  }
  // The Windows build number and the logical processors, for the picture test.
  virtual int OsBuild() { return 0; }
  virtual int Processors() { return 1; }

  // An environment variable ("" when unset).
  virtual std::string Env(std::string_view name) = 0;

  // Where the sessions' input goes without an input desktop of their own, and
  // when input last went.
  virtual host::screen::Input* Input() { return nullptr; }
  // The input desktop, sessions and registry: each session injects through an
  // input thread of its own, and the screen serves the lock screen over it.
  virtual std::shared_ptr<InputDesk> Desk() { return nullptr; }
  virtual std::chrono::steady_clock::time_point LastInput() { return {}; }
};

// The real Windows facilities (Windows builds only).
std::shared_ptr<System> WindowsSystem();

}  // namespace quillmere::winscreen
