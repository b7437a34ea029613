#include <cstdlib>
#include <filesystem>

#include "viewer/app/run.h"

namespace quillmere::viewer {

std::vector<std::string> BrowserCommand(const std::string& url) {
  const std::pair<const char*, const char*> candidates[] = {
      {"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
      {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
  };
  for (const auto& [env, rest] : candidates) {
    const char* dir = std::getenv(env);
    if (dir == nullptr || *dir == 0) continue;
    const std::filesystem::path p = std::filesystem::path(dir) / rest;
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec))
      return {p.string(), "--app=" + url, "--window-size=1280,820"};
  }
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

}  // namespace quillmere::viewer
