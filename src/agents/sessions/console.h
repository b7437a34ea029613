#pragma once
// Reading what a Windows console window shows without attaching this process
// to it: a second copy of the program, `console-screen <pid>`, attaches to
// the agent's console and writes the rows of its window to its output, which
// the reader takes within a time limit.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::agents::sessions {

// Reads a console window's text for a process id.
using ConsoleReader = std::function<base::Result<std::string>(int64_t pid)>;

inline constexpr size_t kConsoleOutput = 256 << 10;
inline constexpr int kConsoleRows = 200;
inline constexpr const char* kConsoleUsage = "usage: quillmere-host console-screen <pid>";

// Keeps at most `most` bytes of what is written into it; a write beyond that
// is taken in full and its excess dropped, so the writer never fails.
class Capped {
 public:
  explicit Capped(size_t most) : most_(most) {}
  void Write(std::string_view data) {
    if (text_.size() < most_) text_.append(data.substr(0, most_ - text_.size()));
  }
  const std::string& Text() const { return text_; }

 private:
  size_t most_;
  std::string text_;
};

// The buffer rows read of a window from top to bottom (inclusive): at most its last 200.
std::pair<int, int> ConsoleRows(int top, int bottom);
// One row as read: its first `read` UTF-16 units as UTF-8, without trailing spaces and NULs.
std::string ConsoleRow(std::u16string_view units, size_t read);
// The rows joined by "\n", with one after the last.
std::string ConsoleText(const std::vector<std::string>& rows);
// The process id of `console-screen`'s arguments: exactly one whole number above 0.
std::optional<int64_t> ConsolePid(const std::vector<std::string>& args);

// The body of `console-screen`: the rows of the console window of that process.
base::Status ConsoleScreen(int64_t pid, std::ostream& out);
// Runs the helper command and gives its output (at most 256 KiB) within the limit.
base::Result<std::string> RunConsoleHelper(const std::vector<std::string>& argv, base::Duration limit);
// The console reader of this program; absent where no console can be read.
ConsoleReader ConsoleHelper();

}  // namespace quillmere::agents::sessions
