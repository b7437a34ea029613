// The viewer's headers bring Asio, which includes winsock2.h itself and so
// must come before windows.h.
#include "viewer/app/run.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "core/base/windows_text.h"
#include "core/proc/batch.h"
#include "core/proc/start_windows.h"

namespace quillmere::viewer::app {
namespace {

using base::Wide;

}  // namespace

std::vector<std::string> BrowserCommand(const std::string& url) {
  // Wide: the local folder holds the user's name, which the code page may not.
  const std::pair<const wchar_t*, const char*> candidates[] = {
      {L"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
      {L"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
      {L"ProgramFiles", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
  };
  for (const auto& [env, rest] : candidates) {
    const wchar_t* dir = _wgetenv(env);
    if (dir == nullptr || *dir == 0) continue;
    const std::filesystem::path p = std::filesystem::path(dir) / rest;
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec))
      return {base::PathText(p), "--app=" + url, "--window-size=1280,820"};
  }
  // The system's URL handler, by its full path: the program is not looked up.
  char system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(system, MAX_PATH);
  const std::string rundll = (n > 0 && n < MAX_PATH ? std::string(system, n) + "\\" : std::string()) + "rundll32.exe";
  return {rundll, "url.dll,FileProtocolHandler", url};
}

// A window of its own that outlives the viewer, as any program the user opens:
// no job, no hidden window; only its handles are let go.
base::Result<StartedBrowser> StartBrowser(const std::vector<std::string>& command, bool) {
  proc::WindowsStart browser;
  browser.program = command.front();
  browser.line = proc::WindowsCommandLine(command);
  auto started = proc::StartWindowsProcess(browser);
  if (!started) return base::Fail(started.error());
  return StartedBrowser{};
}

}  // namespace quillmere::viewer::app
