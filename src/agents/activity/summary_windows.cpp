#include "agents/activity/summary.h"

namespace quillmere::activity {
bool BackslashPaths() { return true; }
}  // namespace quillmere::activity
