#pragma once
// A file-system path as the program's text, for logs, messages, records and
// command lines: UTF-8 wherever the path came from.

#include <filesystem>
#include <string>

namespace quillmere::base {

// On Windows the UTF-8 of the path's wide form, where an unpaired surrogate
// (which a Windows name may hold) becomes a replacement character instead of
// a failure; elsewhere the path's bytes as they are.
std::string PathText(const std::filesystem::path& path);

}  // namespace quillmere::base
