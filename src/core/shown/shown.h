#pragma once
// Names from peers and files made safe to show and to log.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::shown {

// One line of valid UTF-8 of at most max code points: white space runs become
// one space (none at the ends), control, format and invisible filler
// characters are dropped, and at most 4 combining marks follow a character.
std::string Line(std::string_view text, size_t max);

}  // namespace quillmere::shown
