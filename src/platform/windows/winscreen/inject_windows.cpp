// The Windows input desktop: SendInput, keyboard layouts, the pointer,
// input desktops, Remote Desktop Services sessions and the registry values of
// the lock screen.

#include <windows.h>

#include <wtsapi32.h>

#include "platform/windows/winscreen/inject.h"
#include "core/base/windows_text.h"

namespace quillmere::winscreen {

namespace {

using base::Wide;

std::optional<base::Bytes> Query(uint32_t id, int what) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, static_cast<WTS_INFO_CLASS>(what), &buf, &bytes)) {
    return std::nullopt;
  }
  base::Bytes out;
  if (buf != nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf);
    out.assign(p, p + bytes);
    WTSFreeMemory(buf);
  }
  return out;
}

class WindowsDesk final : public InputDesk {
 public:
  void SendKeys(const std::vector<Stroke>& strokes) override {
    std::vector<INPUT> in(strokes.size());
    for (size_t i = 0; i < strokes.size(); ++i) {
      in[i].type = INPUT_KEYBOARD;
      in[i].ki.wVk = strokes[i].vk;
      in[i].ki.wScan = strokes[i].scan;
      in[i].ki.dwFlags = strokes[i].flags;
    }
    Send(in);
  }
  void SendMouse(const std::vector<MouseRecord>& records) override {
    std::vector<INPUT> in(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      in[i].type = INPUT_MOUSE;
      in[i].mi.dx = records[i].dx;
      in[i].mi.dy = records[i].dy;
      in[i].mi.mouseData = records[i].data;
      in[i].mi.dwFlags = records[i].flags;
    }
    Send(in);
  }
  uintptr_t LayoutInFront() override {
    HWND front = GetForegroundWindow();
    const DWORD thread = front != nullptr ? GetWindowThreadProcessId(front, nullptr) : 0;
    return reinterpret_cast<uintptr_t>(GetKeyboardLayout(thread));
  }
  uint16_t ScanFor(uint16_t vk, uintptr_t layout) override {
    return static_cast<uint16_t>(MapVirtualKeyExW(vk, 0, reinterpret_cast<HKL>(layout)));
  }
  std::optional<std::pair<int, int>> PointerAt() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return std::pair<int, int>{p.x, p.y};
  }
  Area VirtualDesktop() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  uintptr_t OpenInputDesktop() override {
    return reinterpret_cast<uintptr_t>(::OpenInputDesktop(0, FALSE, GENERIC_ALL));
  }
  std::string DesktopName(uintptr_t desk) override {
    WCHAR name[128] = {};
    DWORD need = 0;
    if (!GetUserObjectInformationW(reinterpret_cast<HDESK>(desk), UOI_NAME, name, sizeof name, &need)) return "?";
    size_t n = 0;
    while (n < 128 && name[n] != 0) ++n;
    return base::Narrow(std::wstring_view(name, n));
  }
  uintptr_t ThreadDesktop() override { return reinterpret_cast<uintptr_t>(GetThreadDesktop(GetCurrentThreadId())); }
  bool SetThreadDesktop(uintptr_t desk) override { return ::SetThreadDesktop(reinterpret_cast<HDESK>(desk)) != 0; }
  void CloseDesktop(uintptr_t desk) override { ::CloseDesktop(reinterpret_cast<HDESK>(desk)); }

  std::optional<uint32_t> SessionId() override {
    DWORD id = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &id)) return std::nullopt;
    return id;
  }
  std::optional<base::Bytes> SessionUserName(uint32_t id) override { return Query(id, 5); }
  std::optional<base::Bytes> SessionInfoEx(uint32_t id) override { return Query(id, 25); }
  void LockWorkStation() override { ::LockWorkStation(); }

  std::optional<uint32_t> RegistryNumber(std::string_view key, std::string_view value) override {
    DWORD v = 0;
    DWORD size = sizeof v;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), Wide(value).c_str(), RRF_RT_REG_DWORD, nullptr, &v,
                     &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> RegistryText(std::string_view key, std::string_view value) override {
    WCHAR buf[256] = {};
    DWORD size = sizeof buf - sizeof(WCHAR);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), Wide(value).c_str(), RRF_RT_REG_SZ, nullptr, buf,
                     &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    size_t n = 0;
    while (n < 255 && buf[n] != 0) ++n;
    return base::Narrow(std::wstring_view(buf, n));
  }

 private:
  static void Send(std::vector<INPUT>& in) {
    if (in.empty()) return;
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    SecureZeroMemory(in.data(), in.size() * sizeof(INPUT));  // a password's keys among them
  }
};

}  // namespace

std::shared_ptr<InputDesk> NewWindowsDesk() { return std::make_shared<WindowsDesk>(); }

}  // namespace quillmere::winscreen
