// Whether this process runs as the local system account. Alone in its file
// so that a test build of the program can link its own answer in its place
// (as_system_testing_windows.cpp): wine runs every service as the user.

#include "platform/windows/winsvc/win.h"

namespace quillmere::winsvc {

bool IsSystem() { return TokenIsSystem(); }

}  // namespace quillmere::winsvc
