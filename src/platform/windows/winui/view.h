#pragma once
// The main window and the tray menu as data: what each control shows for a
// State, where the controls sit at a DPI, how the QR code's modules are laid
// out, and which phone or continue a button acts on. The Windows files only
// copy these onto their controls.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windows/winui/lines.h"
#include "platform/windows/winui/model.h"

namespace quillmere::winui {

// Control ids of the window.
enum Id : int {
  kIdOk = 1,
  kIdNewCode = 100,
  kIdPause = 101,
  kIdQuit = 102,
  kIdAnywhere = 103,
  kIdStartAtSignIn = 104,
  kIdStayAwake = 105,
  kIdAwakeOnBattery = 106,
  kIdAutoUpdate = 107,
  kIdForget = 108,
  kIdCancel = 109,
  kIdCodeEdit = 110,
  kIdLink = 111,
};

// What the window's changing controls hold.
struct View {
  std::string status, code, hint, new_code_button, pause_button, continues_head;
  std::string qr_link;  // empty: no QR code
  std::vector<std::string> phone_lines, continue_lines;
  std::array<bool, 5> checks{};  // anywhere, sign-in, stay awake, on battery, updates
  bool operator==(const View&) const = default;
};
View MakeView(const Words& w, const std::string& name, const State& s, base::Time now);

// The tray menu; id 0 is a separator.
struct MenuItem {
  int id;
  std::string text;
};
std::vector<MenuItem> TrayMenu(const Words& w, const State& s);

// The phone or continue a button acts on, given the list's selection (-1: none).
std::optional<Phone> ForgetTarget(const State& shown, int selected);
std::optional<Continue> CancelTarget(const State& shown, int selected);

// 96-DPI units at a DPI (0 counts as 96), rounded to the nearest pixel.
int Scaled(int units, unsigned dpi);
inline constexpr int kClientWidth = 400, kClientHeight = 716;
// The QR area: left, top, right, bottom in 96-DPI units.
inline constexpr int kQrLeft = 20, kQrTop = 140, kQrRight = 188, kQrBottom = 308;

// Module size and the symbol's top-left corner in pixels for a code of
// `modules` in the QR area at a DPI: a quiet zone of 4 modules, centred.
struct QrPlacement {
  int module = 1, x = 0, y = 0;
};
QrPlacement PlaceQr(int modules, unsigned dpi);

// The ICO image closest to size: the smallest at least that wide, else the
// largest; none for data that is no icon file or whose entries run past it.
std::optional<std::span<const uint8_t>> PickIcon(std::span<const uint8_t> ico, int size);

// UTF-16 with a terminating zero; zero characters dropped first.
std::u16string Utf16z(std::string_view text);
std::string FromUtf16(std::u16string_view text);
// Copies Utf16z(text) into a fixed array, cut so its last unit is the zero.
void Put(std::span<char16_t> array, std::string_view text);

}  // namespace quillmere::winui
