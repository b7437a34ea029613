#pragma once
// A few words for a shell command an agent runs: the program's name and, for
// well-known developer tools, the sub-command ("npm test", "go test"). The
// summary holds no arguments, paths or values, so it needs no redaction, and
// it is the key by which test runs are recognised.

#include <string>
#include <string_view>

namespace quillmere::agents::activity {

// The summary, or "" when the command is unsafe to summarise or names no
// usable program. On Windows a backslash also separates path parts.
std::string ShortCommand(std::string_view command);

// The same with the path rule given: backslash true is the Windows form.
std::string ShortCommandWith(std::string_view command, bool backslash);
// Whether the line holds shell syntax the summariser does not follow.
bool UnsafeLine(std::string_view line, bool backslash);
std::string_view LastPathComponent(std::string_view path, bool backslash);

// Whether this platform separates path parts with a backslash too.
bool BackslashPaths();

}  // namespace quillmere::agents::activity
