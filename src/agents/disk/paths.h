#pragma once
// The forms every path and command line of the disk report takes: a path
// under the user's home is shown as $HOME (Windows) or ~ (elsewhere), and
// command lines are written for PowerShell on Windows and for a POSIX shell
// elsewhere, so the user can paste them as they stand.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::agents::disk {

// The path cleaned the way the report compares paths: no doubled or trailing
// separators, no "." parts, ".." folded where it can be; "." when empty.
std::string CleanPath(std::string_view path, bool windows);

// Whether path is base or lies inside it; both separators count everywhere.
bool Within(std::string_view path, std::string_view base, bool windows);

// Whether the path is absolute on the system the flag names.
bool AbsPath(std::string_view path, bool windows);

// Text for a POSIX shell: unchanged when it is plainly safe, else in single quotes.
std::string ShQuote(std::string_view text);
// Text for a PowerShell double-quoted string: backticks, double quotes
// (the typographic ones too, which PowerShell reads as quotes) and "$"
// escaped with a backtick.
std::string PsEscape(std::string_view text);

// The home folder as the shell of this computer sees it.
struct Shell {
  bool windows = false;
  std::string home;  // cleaned
  std::string real;  // the home with its links resolved, when that differs; else ""

  // The shell of this system for the home folder.
  static Shell Local(const std::string& home);

  std::string Join(const std::vector<std::string>& parts) const;
  bool Abs(std::string_view path) const;
  // The text after the home and its separator, and whether path is under home.
  std::pair<std::string, bool> Rest(std::string_view path) const;
  std::string Show(std::string_view path) const;
  std::string Quote(std::string_view path) const;
  // One command line that removes every path.
  std::string RemoveAll(const std::vector<std::string>& paths) const;
  // The key the report files a path under: lower-cased on Windows.
  std::string Key(std::string_view path) const;
};

std::string Lower(std::string_view text);

}  // namespace quillmere::agents::disk
