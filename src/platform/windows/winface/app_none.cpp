// No face where the program has no tray: the host runs from a terminal or the desktop session it starts.

#include "core/base/log.h"
#include "platform/windows/winface/app.h"

namespace quillmere::winface {

std::shared_ptr<App> App::Prepare(const Program&, bool& another_runs, bool) {
  another_runs = false;
  return nullptr;
}

void Notify(const std::string& title, const std::string& body, const std::string&) {
  base::Logf("host: %s: %s", title, body);
}

void WaitForRestarter() {}

}  // namespace quillmere::winface
