#pragma once
// A file-system path as the program's text, for logs, messages, records and
// command lines: UTF-8 wherever the path came from; and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::base {

// On Windows the UTF-8 of the path's wide form, where an unpaired surrogate
// (which a Windows name may hold) becomes a replacement character instead of
// a failure; elsewhere the path's bytes as they are.
std::string PathText(const std::filesystem::path& path);

// The path that UTF-8 text names. A path made from a plain std::string reads
// its bytes in the Windows code page there, so a name from a phone or a
// command line would become another name. On Windows bytes that are no UTF-8
// become replacement characters, never a failure; elsewhere they stay as they are.
std::filesystem::path PathFromText(std::string_view text);

}  // namespace quillmere::base
