// Linked into the test builds of the program in place of is_system_windows.cpp,
// never into the program itself: wine starts every service as the signed-in
// user, so under wine the per-session host would refuse to run. Here the
// process started as `service host` counts as the system, and every other
// one asks its token as the real answer does (the worker must still see
// that it is not the system).

#include "platform/windows/winsvc/win.h"

#include <shellapi.h>

namespace quillmere::winsvc {

namespace {

bool StartedAsSessionHost() {
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return false;
  bool host = false;
  for (int i = 1; i + 1 < n && !host; ++i) host = wcscmp(words[i], L"service") == 0 && wcscmp(words[i + 1], L"host") == 0;
  LocalFree(words);
  return host;
}

}  // namespace

bool IsSystem() {
  static const bool host = StartedAsSessionHost();
  return host || TokenIsSystem();
}

}  // namespace quillmere::winsvc
