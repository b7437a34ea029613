/*
 * Gives Linux builds their fixed answer to the wine check.
 */
#include "core/base/wine.h"

namespace quillmere::base {

bool UnderWine() { return false; }

}  // namespace quillmere::base
