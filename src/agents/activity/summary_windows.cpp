#include "agents/activity/summary.h"

namespace quillmere::agents::activity {
bool BackslashPaths() { return true; }
}  // namespace quillmere::agents::activity
