// The displays from the display devices, their settings and the display
// configuration (friendly names, device paths, connector kinds).

#include <windows.h>

#include <map>
#include <span>

#include "platform/windows/winscreen/displays.h"

namespace quillmere::winscreen {
namespace {

struct MonitorName {
  std::string name, path;
  bool builtin = false;
};

template <class T>
std::span<const uint8_t> BytesOf(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

FARPROC User32(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr : GetProcAddress(user32, name);
}

std::map<std::string, MonitorName> MonitorNames() {
  using SizesFn = LONG(WINAPI*)(UINT32, UINT32*, UINT32*);
  using QueryFn = LONG(WINAPI*)(UINT32, UINT32*, DISPLAYCONFIG_PATH_INFO*, UINT32*, DISPLAYCONFIG_MODE_INFO*,
                                DISPLAYCONFIG_TOPOLOGY_ID*);
  using InfoFn = LONG(WINAPI*)(DISPLAYCONFIG_DEVICE_INFO_HEADER*);
  auto sizes = reinterpret_cast<SizesFn>(reinterpret_cast<void*>(User32("GetDisplayConfigBufferSizes")));
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(User32("QueryDisplayConfig")));
  auto info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(User32("DisplayConfigGetDeviceInfo")));
  std::map<std::string, MonitorName> out;
  if (sizes == nullptr || query == nullptr || info == nullptr) return out;
  UINT32 paths = 0, modes = 0;
  if (sizes(QDC_ONLY_ACTIVE_PATHS, &paths, &modes) != ERROR_SUCCESS || paths == 0) return out;
  std::vector<DISPLAYCONFIG_PATH_INFO> path(paths);
  std::vector<DISPLAYCONFIG_MODE_INFO> mode(std::max<UINT32>(modes, 1));
  if (query(QDC_ONLY_ACTIVE_PATHS, &paths, path.data(), &modes, mode.data(), nullptr) != ERROR_SUCCESS) return out;
  path.resize(paths);
  for (const auto& p : path) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = p.sourceInfo.adapterId;
    source.header.id = p.sourceInfo.id;
    if (info(&source.header) != ERROR_SUCCESS) continue;
    const std::string device = Utf16At(BytesOf(source.viewGdiDeviceName), 0, CCHDEVICENAME);
    if (out.count(device)) continue;
    MonitorName n;
    DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
    target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    target.header.size = sizeof target;
    target.header.adapterId = p.targetInfo.adapterId;
    target.header.id = p.targetInfo.id;
    if (info(&target.header) == ERROR_SUCCESS) {
      n.name = Utf16At(BytesOf(target.monitorFriendlyDeviceName), 0, 64);
      n.path = Utf16At(BytesOf(target.monitorDevicePath), 0, 128);
    }
    const auto tech = static_cast<uint32_t>(p.targetInfo.outputTechnology);
    n.builtin = tech == 6 || tech == 11 || tech == 13 || tech == 0x80000000u;
    out[device] = std::move(n);
  }
  return out;
}

}  // namespace

std::vector<Monitor> Monitors() {
  const std::map<std::string, MonitorName> names = MonitorNames();
  using DpiFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const DpiFn dpi_for = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore == nullptr ? nullptr
                             : reinterpret_cast<DpiFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  std::vector<Monitor> out;
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEW dev{};
    dev.cb = sizeof dev;
    if (!EnumDisplayDevicesW(nullptr, i, &dev, 0)) break;
    if ((dev.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) == 0) continue;
    if ((dev.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER) != 0) continue;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsExW(dev.DeviceName, ENUM_CURRENT_SETTINGS, &mode, 0)) continue;
    Monitor m;
    m.device = Utf16At(BytesOf(dev.DeviceName), 0, 32);
    m.x = mode.dmPosition.x;
    m.y = mode.dmPosition.y;
    m.turned = mode.dmDisplayOrientation != 0;
    m.w = static_cast<int>(mode.dmPelsWidth);
    m.h = static_cast<int>(mode.dmPelsHeight);
    m.primary = (dev.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
    if (m.w < 16 || m.h < 16) continue;
    HMONITOR handle = MonitorFromPoint(POINT{m.x + m.w / 2, m.y + m.h / 2}, MONITOR_DEFAULTTONEAREST);
    m.handle = reinterpret_cast<intptr_t>(handle);
    if (handle != nullptr && dpi_for != nullptr) {
      UINT dx = 0, dy = 0;
      if (SUCCEEDED(dpi_for(handle, 0, &dx, &dy)) && dx != 0) m.dpi = static_cast<int>(dx);
    }
    if (auto it = names.find(m.device); it != names.end()) {
      m.name = it->second.name;
      m.path = it->second.path;
      m.builtin = it->second.builtin;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quillmere::winscreen
