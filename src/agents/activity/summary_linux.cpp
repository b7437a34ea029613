#include "agents/activity/summary.h"

namespace quillmere::agents::activity {
bool BackslashPaths() { return false; }
}  // namespace quillmere::agents::activity
