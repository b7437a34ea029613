#include <cstdlib>
#include <filesystem>

#include "core/proc/proc.h"
#include "core/proc/run.h"
#include "viewer/app/run.h"

namespace quillmere::viewer::app {

std::vector<std::string> BrowserCommand(const std::string& url) {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "brave-browser",
                           "microsoft-edge"}) {
    if (std::string p = proc::FindProgram(name); !p.empty()) return {p, "--app=" + url, "--window-size=1280,820"};
  }
  std::string opener = proc::FindProgram("xdg-open");
  return {opener.empty() ? "xdg-open" : opener, url};
}

base::Result<StartedBrowser> StartBrowser(const std::vector<std::string>& command, bool outlives) {
  proc::Command c;
  c.program = command.front();
  c.args = command;
  if (outlives) {
    // A started program dies with the thread that started it; one started by
    // a shell in the background does not, and the shell ends at once.
    c.program = "/bin/sh";
    c.args = {"sh", "-c", "\"$0\" \"$@\" &"};
    c.args.insert(c.args.end(), command.begin(), command.end());
  }
  auto group = proc::StartGroup(c);
  if (!group) return base::Fail(group.error());
  auto g = std::make_shared<proc::Group>(std::move(*group));
  if (outlives) {
    if (auto st = g->Wait(); !st) return base::Fail(st.error());
    return StartedBrowser{};
  }
  // The viewer ends it when it ends itself.
  return StartedBrowser{[g]() -> base::Status {
                          auto code = g->Wait();
                          if (!code) return base::Fail(code.error());
                          if (*code == -1) return base::Fail("a signal ended it");
                          if (*code != 0) return base::Failf("it ended with status %d", *code);
                          return base::Ok();
                        },
                        [g] { g->Kill(); }};
}

}  // namespace quillmere::viewer::app
