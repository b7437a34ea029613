#pragma once
// How a person starts Quillmere, as the texts for people say it: the Start menu and the .exe exist on Windows only.

namespace quillmere::mcp {

#ifdef _WIN32
inline constexpr const char* kStartIt = "open Quillmere from the Start menu, or run quillmere-host.exe";
inline constexpr const char* kStartItShort = "Quillmere from the Start menu, or quillmere-host.exe run";
#else
inline constexpr const char* kStartIt = "run quillmere-host run";
inline constexpr const char* kStartItShort = "quillmere-host run";
#endif

}  // namespace quillmere::mcp
