#include "cmd/quillmere-host/direct_opener.h"

namespace quillmere::cmd {

// This build has no QUIC transport: offers are refused with "off".
host::DirectOpener OpenDirect() { return {}; }

}  // namespace quillmere::cmd
