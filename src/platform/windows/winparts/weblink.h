#pragma once
// Web links as the Windows parts open them; portable, so it is tested everywhere.

#include <string>

#include "core/base/error.h"

namespace quillmere::winparts {

// The link in its normal written form when it is http or https with a host;
// otherwise "not a web link".
base::Result<std::string> WebLink(const std::string& text);

}  // namespace quillmere::winparts
