#pragma once
// How a person starts Quillmere, as the texts for people say it: the Start menu and the .exe exist on Windows only.

#include "core/base/platform.h"

namespace quillmere::mcp {

inline constexpr const char* kStartIt =
    base::kWindows ? "open Quillmere from the Start menu, or run quillmere-host.exe" : "run quillmere-host run";
inline constexpr const char* kStartItShort =
    base::kWindows ? "Quillmere from the Start menu, or quillmere-host.exe run" : "quillmere-host run";

}  // namespace quillmere::mcp
