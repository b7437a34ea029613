#include "host/config.h"

#include "host/os_version.h"

namespace quillmere::host {

std::string Config::OsVersion() const { return host::OsVersion(os, os_version); }

}  // namespace quillmere::host
