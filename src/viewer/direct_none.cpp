#include "viewer/link.h"

namespace quillmere::viewer {

// A build without the direct path: links stay on the relay or the link port.
OpenDirect RealOpenDirect() { return nullptr; }

}  // namespace quillmere::viewer
