// The Linux desktop tells what is in front only through the session's shell:
// without it, nothing is.

#include "features/apps/focus.h"

namespace quillmere::apps {

namespace {

class NoFocus : public FocusSource {
 public:
  base::Result<apps::Focus> Now() override { return apps::Focus{}; }
  base::Queue<char>& Changes() override { return changes_; }

 private:
  base::Queue<char> changes_{1};
};

}  // namespace

std::shared_ptr<FocusSource> DesktopFocusSource() { return std::make_shared<NoFocus>(); }

}  // namespace quillmere::apps
