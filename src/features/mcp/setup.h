#pragma once
// The help text that shows a person how to connect an assistant to this
// computer: the bridge's command line in each assistant's own form, the
// local HTTP address with its token, and the way in from the internet.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::mcp {

// The running host's HTTP port, when it can't be told.
inline constexpr int kPortUnknown = -1;

// `command` starts this program's bridge (the program's path first); port 0
// means local HTTP is off; token is empty until the host has made one.
std::string Setup(const std::vector<std::string>& command, int port, std::string_view token);

// One word for a POSIX shell: as it is when it holds nothing the shell would
// read, else in single quotes.
std::string ShellQuote(std::string_view word);

}  // namespace quillmere::mcp
