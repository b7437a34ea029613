#pragma once
// The small Windows layer under the tray and the installer: texts for
// Windows calls, the current common-controls look, the program's icon at any
// size, centring, fonts, child controls, message boxes and an always-on-top
// progress window (Windows builds only).

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::winui {

// A UTF-16 copy of text that stays valid until 64 more have been made.
const wchar_t* Str(std::string_view text);
std::wstring Wide(std::string_view text);
void SetText(HWND control, std::string_view text);
std::string GetText(HWND control);

// The current look for the calling thread's controls and boxes.
void ModernLook();
// The top-left corner that centres a window of that size in the work area.
std::pair<int, int> Centred(int width, int height);
HFONT Font(const wchar_t* face, int points, int weight, unsigned dpi);
HWND Child(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent, int id);
// The program's icon at size × size pixels.
HICON Icon(int size);
// The system DPI, 96 when Windows gives none.
unsigned SystemDpi();

int Box(HWND owner, std::string_view text, UINT flags);
bool Confirm(HWND owner, std::string_view text, bool cancel_by_default);
void Inform(HWND owner, std::string_view text);
// For callers without a window; on a thread of their own.
bool Ask(std::string_view text, bool no_by_default);
void Tell(std::string_view text, bool warning);

// Shows the marquee window until the returned function closes it (any task, any number of times).
std::function<void()> Progress(std::string_view text);

}  // namespace quillmere::winui
