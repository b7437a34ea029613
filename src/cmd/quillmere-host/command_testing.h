#pragma once
// For tests that run a command inside the test's own process: its exit
// status and what it wrote, its standard input empty; and the variables such
// a test sets for its own run.

#include <cstdlib>
#include <initializer_list>
#include <optional>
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

// A variable set, or taken away with no value.
inline void Put(const char* name, const char* value) {
#ifdef _WIN32
  (void)_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// The variables a test sets for its own run, put back as they were after it.
class SetEnv {
 public:
  SetEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* was = std::getenv(name);
      was_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      Put(name, value);
    }
  }
  ~SetEnv() {
    for (const auto& [name, was] : was_) Put(name.c_str(), was ? was->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> was_;
};

}  // namespace quillmere::cmd::testing
