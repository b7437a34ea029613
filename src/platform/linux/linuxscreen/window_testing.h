#pragma once
// What the desktop tests do with the test window (testdata/window.py) in a
// headless session: see it in a phone's picture, click it, paste into it, and
// place it on the second of two monitors.

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/shell.h"
#include "host/decoder_testing.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::linuxscreen::testing {

// A MOUSE_ABS payload: the pointer at x and y as fractions of the picture.
inline std::string PointerAt(float x, float y) {
  std::string s(8, '\0');
  base::PutU32(reinterpret_cast<uint8_t*>(s.data()), std::bit_cast<uint32_t>(x));
  base::PutU32(reinterpret_cast<uint8_t*>(s.data()) + 4, std::bit_cast<uint32_t>(y));
  return s;
}

// The phone moves the pointer there and clicks the first button.
inline void ClickAt(host::Phone& phone, float x, float y) {
  phone.Send(protocol::kMouseAbs, PointerAt(x, y));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a click right after a move onto a window can be lost
  phone.Send(protocol::kMouseButton, std::string("\x00\x01", 2));
  phone.Send(protocol::kMouseButton, std::string("\x00\x00", 2));
}

// Whether keys sent from now on reach the window. Without another remote
// session (the clipboard's) the session's keyboard is made when a phone starts
// watching, and the window must have made its own from it, which a loaded
// machine may take a while to do; a person never types that soon after the
// first picture, a test does.
inline bool Typable(desktop::Client& window) {
  window.Say("keyboard");
  return !window.Await("keyboard", std::chrono::seconds(20)).empty();
}

// Whether the last decoded picture shows the window's magenta (high blue and
// red difference) where the window stands in a 640×480 session.
inline bool ShowsWindow(const host::PictureDecoder& dec) {
  auto px = dec.Pixel(320, 120);
  return px && (*px)[1] > 170 && (*px)[2] > 170;
}

// Reads the phone's pictures until one shows the window; `each` sees every
// picture decoded on the way, `seen` every record read. Whether
// one did in the time.
inline bool WindowPictured(host::Phone& phone, host::PictureDecoder& dec, base::Duration within,
                           const std::function<void()>& each = {},
                           const std::function<void(const wire::Opened&)>& seen = {}) {
  return host::NextPicture(
      phone, dec, within,
      [&] {
        if (each) each();
        return ShowsWindow(dec);
      },
      seen);
}

// Asks the window to paste until it reports `text` on the clipboard (its app
// hears of a new selection in its own time); the last thing it reported.
inline std::string PastedInto(desktop::Client& window, const std::string& text) {
  const std::string want = "clipboard " + text;
  std::string pasted;
  for (int i = 0; i < 50 && pasted != want; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window.Say("paste");
    pasted = window.Await("clipboard");
  }
  return pasted;
}

// A session of two 640×480 monitors side by side.
inline desktop::Config TwoMonitors() {
  desktop::Config cfg = desktop::TestConfig(640, 480, 30);
  cfg.monitors = 2;
  return cfg;
}

// The session's shell once its extension owns its name, the two monitors it
// lists and which of them is not the primary. Skips the test where
// gnome-shell is missing (fails it on CI); call it in ASSERT_NO_FATAL_FAILURE
// and return when the test IsSkipped.
inline void SideMonitor(const std::shared_ptr<desktop::Desktop>& desk, base::Duration within,
                        std::shared_ptr<apps::Shell>& shell, apps::Windows& listed, size_t& side) {
  if (!desk->HasShell()) {
    if (std::getenv("CI") != nullptr) FAIL() << "gnome-shell is not installed";
    GTEST_SKIP() << "gnome-shell is not installed (package gnome-shell)";
  }
  shell = apps::NewSystemShell(desk);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(base::Eventually([&] { return shell->Available(); }, within)) << "the extension never owned its name";
  auto windows = shell->ListWindows();
  ASSERT_TRUE(windows) << windows.error().message();
  ASSERT_EQ(windows->monitors.size(), 2u);
  listed = std::move(*windows);
  side = listed.monitors[0].primary ? 1 : 0;
}

}  // namespace quillmere::linuxscreen::testing
