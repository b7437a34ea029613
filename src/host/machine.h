#pragma once
// What phones are told about this computer: its model name and system version.

#include <string>
#include <string_view>

namespace quillmere::host {

// The model name from the firmware's manufacturer and product texts: the
// product alone when it already names the maker or the maker is a
// placeholder; fallback when the product is a placeholder.
std::string ModelName(std::string_view manufacturer, std::string_view product, std::string_view fallback);

// The computer's model name as the system's firmware tables give it.
std::string Model();

// "11" for major version 10 from build 22000 on, else the major version ("" for 0).
std::string WindowsVersion(unsigned major, unsigned build);

}  // namespace quillmere::host
