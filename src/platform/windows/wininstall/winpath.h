#pragma once
// Windows path texts by Windows rules on every system: drive letters and UNC
// shares as volumes, "\" and "/" both separators, letters compared without
// regard to case. The install plan is made of these texts, so that its
// decisions are the same in the Linux tests as on the user's PC.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::wininstall::winpath {

// The length of the volume at the start: 2 for "C:", the "\\host\share" part of a UNC path, else 0.
size_t VolumeLength(std::string_view path);
// A volume and a separator after it, or a UNC path.
bool IsAbs(std::string_view path);
// The shortest equivalent text: "\" separators, no "." or "x\.." elements,
// no trailing separator but after a volume's root; "." for nothing.
std::string Clean(std::string_view path);
// a and b joined by "\" and cleaned; b alone when a is empty.
std::string Join(std::string_view a, std::string_view b);
// The relative path from base to target, or nothing when there is none (another volume).
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// Equal without regard to case.
bool Same(std::string_view a, std::string_view b);
// The last element.
std::string Base(std::string_view path);
// The folder above the last element.
std::string Dir(std::string_view path);

// The path as the file system takes it: on Windows the same text, on Linux
// with "/" separators (where the tests put plans in temporary folders).
std::filesystem::path OnDisk(std::string_view path);

}  // namespace quillmere::wininstall::winpath
