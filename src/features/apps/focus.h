#pragma once
// The window in front, for the features that follow it (the agents' context
// and sessions, the work kind): one source of it, which the desktop's shell
// serves and tests fake, with a signal when it changes.

#include <memory>

#include "core/base/error.h"
#include "core/base/queue.h"
#include "features/apps/apps.h"

namespace quillmere::apps {

class Shell;

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // What is in front now; a failure when the desktop can't tell.
  virtual base::Result<apps::Focus> Now() = 0;
  // One slot, poked whenever what is in front may have changed; the same queue on every call.
  virtual base::Queue<char>& Changes() = 0;
};

// The shell's focused window (with its app, frame and monitor), or its front
// app (its process, program and app id only). A shell that serves neither,
// or none at all, gives the desktop's own focus instead.
std::shared_ptr<FocusSource> FocusOf(std::shared_ptr<Shell> shell);
std::shared_ptr<FocusSource> FrontOf(std::shared_ptr<Shell> shell);

// This desktop's own focus, without a shell: on Windows the foreground
// window; on Linux nothing is in front, for only the session's shell knows.
std::shared_ptr<FocusSource> DesktopFocusSource();

}  // namespace quillmere::apps
