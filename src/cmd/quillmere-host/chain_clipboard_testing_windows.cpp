// The service chain's test reaches the Windows clipboard of the signed-in
// user through this helper under wine, as a program on that desktop would:
//   set TEXT   copies the text;
//   get        prints the text the clipboard holds;
//   echo N     N times, waits for "ping-<i>" and copies "pong-<i>" in its
//              place, so a phone's clipboard round trip has no helper start in it.
// Ends with 1 when the clipboard can't be opened, 2 after 60 s without the ping.

#include <windows.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "base/windows_text.h"

namespace {

bool Open() {
  for (int i = 0; i < 200; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(5);
  }
  return false;
}

bool Set(const std::string& text) {
  const std::wstring w = quillmere::base::Wide(text);
  if (!Open()) return false;
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(h), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(h);
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
  return true;
}

std::string Get() {
  if (!Open()) return "";
  std::string out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT); h != nullptr) {
    if (auto* w = static_cast<const wchar_t*>(GlobalLock(h)); w != nullptr) {
      out = quillmere::base::Narrow(w);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "set" && argc == 3) return Set(argv[2]) ? 0 : 1;
  if (what == "get" && argc == 2) {
    std::cout << Get() << std::flush;
    return 0;
  }
  if (what == "echo" && argc == 3) {
    const int n = std::stoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      const std::string ping = "ping-" + std::to_string(i);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      DWORD seen = 0;
      while (true) {
        if (std::chrono::steady_clock::now() > until) return 2;
        const DWORD now = GetClipboardSequenceNumber();
        if (now != seen || now == 0) {  // 0: no sequence numbers here
          seen = now;
          if (Get() == ping) break;
        }
        Sleep(2);
      }
      if (!Set("pong-" + std::to_string(i))) return 1;
    }
    return 0;
  }
  std::cerr << "usage: qm_chain_clipboard set TEXT | get | echo N\n";
  return 2;
}
