#include "agents/activity/summary.h"

namespace quillmere::activity {
bool BackslashPaths() { return false; }
}  // namespace quillmere::activity
