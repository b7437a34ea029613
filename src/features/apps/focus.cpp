/*
 * Adapts a desktop shell to a focus source, finding out at run time whether it also implements
 * FocusShell; one flag picks both the reading and the queue that goes with it.
 */
#include "features/apps/focus.h"

#include "features/apps/service.h"

namespace quillmere::apps {

namespace {

// The shell's focused window or its front app; the source keeps the shell.
class ShellFocus : public FocusSource {
 public:
  ShellFocus(std::shared_ptr<Shell> shell, FocusShell& focus, bool front)
      : shell_(std::move(shell)), focus_(focus), front_(front) {}
  base::Result<apps::Focus> Now() override { return front_ ? focus_.Front() : focus_.Focus(); }
  base::Queue<char>& Changes() override { return front_ ? focus_.FrontChanges() : focus_.FocusChanges(); }

 private:
  // focus_ refers into this same object, so sharing ownership here keeps that reference valid.
  const std::shared_ptr<Shell> shell_;
  FocusShell& focus_;
  const bool front_;
};

std::shared_ptr<FocusSource> Of(std::shared_ptr<Shell> shell, bool front) {
  auto* focus = dynamic_cast<FocusShell*>(shell.get());
  // A null shell ends here too, since dynamic_cast of a null pointer gives null.
  if (focus == nullptr) return DesktopFocusSource();
  return std::make_shared<ShellFocus>(std::move(shell), *focus, front);
}

}  // namespace

std::shared_ptr<FocusSource> FocusOf(std::shared_ptr<Shell> shell) { return Of(std::move(shell), false); }
std::shared_ptr<FocusSource> FrontOf(std::shared_ptr<Shell> shell) { return Of(std::move(shell), true); }

}  // namespace quillmere::apps
