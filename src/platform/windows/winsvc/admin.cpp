#include <algorithm>

#include "core/base/path_text.h"
#include "core/proc/batch.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {

base::Result<std::string> AdminParameters(const std::filesystem::path& program, std::span<const std::string> words) {
  // cmd.exe reads its own characters in the line, and a quote or a control
  // character in a word would end the quoting early or break the line.
  for (const std::string& w : words) {
    if (std::any_of(w.begin(), w.end(), [](unsigned char c) { return c == '"' || c < 0x20 || c == 0x7f; })) {
      return base::Fail("the command has characters a new window can't carry");
    }
  }
  std::vector<std::string> all = {base::PathText(program)};
  all.insert(all.end(), words.begin(), words.end());
  const std::string params = "/k \"" + proc::WindowsCommandLine(all) + "\"";
  if (params.find_first_of("&|<>^%") != std::string::npos) {
    return base::Fail("the command has characters a new window can't carry");
  }
  return params;
}

}  // namespace quillmere::winsvc
