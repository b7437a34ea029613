#pragma once
// What the agent features need of the desktop: the window in front, whether
// a dialog or the task view has the keys, and the screen, with a signal when
// the window in front changes. The desktop shell serves it; tests use a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/queue.h"

namespace quillmere::apps {
struct Window;
}  // namespace quillmere::apps

namespace quillmere::agents {

struct Monitor {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

struct Window {
  uint64_t id = 0;
  int pid = 0;
  std::string app;       // the app's id: an executable path or an app user model id
  std::string app_name;
  std::string title;
  int64_t x = 0, y = 0, w = 0, h = 0;
};

// A window of the desktop's shell as the agent features see it.
Window WindowOf(const apps::Window& w);

struct DesktopFocus {
  std::optional<Window> window;
  bool dialog = false;    // the window in front is owned by another window
  bool overview = false;  // the task view is in front
  Monitor screen;
};

// A focus that cannot be read still comes with what was learnt (at worst
// nothing in front) beside its failure.
struct FocusReading {
  DesktopFocus focus;
  base::Status status;
};

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  virtual FocusReading Focus() = 0;
  // One slot, poked whenever the window in front changes; the same queue on every call.
  virtual base::Queue<char>& FocusChanges() = 0;
};

}  // namespace quillmere::agents

namespace quillmere::agents {

// This desktop's focus: on Windows the foreground window; on Linux nothing is
// in front until the desktop's app shell serves it.
std::shared_ptr<FocusSource> DesktopFocusSource();
// The user's home folder; "" when it is not known.
std::string HomeFolder();

}  // namespace quillmere::agents
