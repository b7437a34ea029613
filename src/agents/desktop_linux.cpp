// The Linux desktop has no app shell of its own here yet: nothing is in front.

#include <cstdlib>

#include "agents/focus.h"

namespace quillmere::agents {

namespace {

class NoFocus : public FocusSource {
 public:
  FocusReading Focus() override { return {}; }
  base::Queue<char>& FocusChanges() override { return changes_; }

 private:
  base::Queue<char> changes_{1};
};

}  // namespace

std::shared_ptr<FocusSource> DesktopFocusSource() { return std::make_shared<NoFocus>(); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace quillmere::agents
