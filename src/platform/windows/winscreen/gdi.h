#pragma once
// The Windows forms of the capture sources and the graphics card's parts.

#include <memory>
#include <string>

#include "core/base/error.h"
#include "platform/windows/winscreen/source.h"

namespace quillmere::winscreen {

// The GDI grabber of the display's rectangle on the virtual desktop.
base::Result<std::unique_ptr<Source>> NewGdiGrabber(int x, int y, int w, int h);
// The adapter and output that show the display (as DXGI names its outputs), with a device.
base::Result<std::unique_ptr<Graphics>> OpenDxgiGraphics(const std::string& device);
base::Result<std::unique_ptr<Source>> NewDxgiDuplication(Graphics& g, int w, int h);
base::Result<std::unique_ptr<Converter>> NewVideoConverter(Graphics& g, int sw, int sh, int w, int h, int fps);

}  // namespace quillmere::winscreen
