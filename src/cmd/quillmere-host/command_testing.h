#pragma once
// For tests that run a command inside the test's own process: its exit
// status and what it wrote, its standard input empty.

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quillmere-host/entry.h"
#include "cmd/quillmere-host/global_flags.h"

namespace quillmere::cmd::testing {

struct Outcome {
  int status;
  std::string out, err;
};

// A command on its words with the global flags given.
inline Outcome RunCommand(int (*command)(const Invocation&), const GlobalFlags& flags, std::vector<std::string> words) {
  std::istringstream in;
  std::ostringstream out, err;
  const int status = command({flags, std::move(words), in, out, err});
  return {status, out.str(), err.str()};
}

// The program's entry on the words after its name, on a computer named "studio" whose data folder is default_dir
// unless the words name another.
inline Outcome RunMain(const std::vector<std::string>& args,
                       const std::string& default_dir = "/home/u/.local/share/Quillmere") {
  std::istringstream in;
  std::ostringstream out, err;
  const int status = Main(args, {default_dir, "studio"}, in, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace quillmere::cmd::testing
