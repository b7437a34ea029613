#pragma once
// Text between the program's UTF-8 and the Windows calls' UTF-16 (Windows
// builds only). Invalid input turns into replacement characters, as the
// system's own conversion does.

#include <string>
#include <string_view>

namespace quillmere::base {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace quillmere::base
