#pragma once
// The viewer run: the App and the page server, the viewer-url file that lets
// a second `view` find this one, the browser window, and the end once the
// page has been gone for a while or the process is told to stop.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "viewer/app/app.h"

namespace quillmere::viewer::app {

struct RunSettings {
  base::Duration tick = std::chrono::seconds(1);
  base::Duration gone_limit = std::chrono::seconds(20);  // the page gone this long ends the viewer
  AppSettings app;
};

// Returns once the viewer is done; out gets the lines for people.
base::Status Run(const base::Context& ctx, int port, bool no_open, const Config& cfg, Backend backend,
                 std::ostream& out, RunSettings settings = {});

// Whether the URL names a live viewer page of this user.
bool Answers(const std::string& url);

// Opens the URL in a browser window of its own, or through the system's URL
// handler; a failure is logged.
void OpenBrowser(const std::string& url);

// The program and arguments that open the URL: a browser in app mode when one
// is found, else the system's URL handler. Platform files give it.
std::vector<std::string> BrowserCommand(const std::string& url);

// A started browser: waiting for its end, which is a failure when it did not
// exit cleanly, and ending it (either may be empty).
struct StartedBrowser {
  std::function<base::Status()> wait;
  std::function<void()> kill;
};
// Starts the command with its standard streams on the null device, without
// waiting. One started to outlive this process is let go at once (a second
// `view` hands the page over and ends); otherwise it may end with it.
base::Result<StartedBrowser> StartBrowser(const std::vector<std::string>& command, bool outlives = false);

}  // namespace quillmere::viewer::app
