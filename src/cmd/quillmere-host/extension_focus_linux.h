#pragma once
// The focus and the front of the shell extension, as the agent features and
// the work kind read them.

#include <memory>

#include "agents/focus.h"
#include "apps/shell_linux.h"
#include "workkind/workkind.h"

namespace quillmere::cmd {

std::shared_ptr<agents::FocusSource> ExtensionFocus(std::shared_ptr<apps::ExtensionShell> shell);
std::shared_ptr<workkind::FocusSource> ExtensionFront(std::shared_ptr<apps::ExtensionShell> shell);

}  // namespace quillmere::cmd
