#include <cstdlib>
#include <filesystem>

#include "proc/proc.h"
#include "viewer/app/run.h"

namespace quillmere::viewer {
namespace {

// A program on the PATH, as a full path; empty when none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    const auto p = std::filesystem::path(dir) / name;
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

}  // namespace

std::vector<std::string> BrowserCommand(const std::string& url) {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "brave-browser",
                           "microsoft-edge"}) {
    if (std::string p = OnPath(name); !p.empty()) return {p, "--app=" + url, "--window-size=1280,820"};
  }
  std::string opener = OnPath("xdg-open");
  return {opener.empty() ? "xdg-open" : opener, url};
}

base::Result<StartedBrowser> StartBrowser(const std::vector<std::string>& command) {
  proc::Command c;
  c.program = command.front();
  c.args = command;
  auto group = proc::StartGroup(c);
  if (!group) return base::Fail(group.error());
  // A started program here dies with its process group's leader; the viewer
  // ends it when it ends itself.
  auto g = std::make_shared<proc::Group>(std::move(*group));
  return StartedBrowser{[g] { (void)g->Wait(); }, [g] { g->Kill(); }};
}

}  // namespace quillmere::viewer
