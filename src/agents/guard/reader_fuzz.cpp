// Fuzz target for the shell reader and the walk over what it reads: any text
// is read and judged without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/guard/guard.h"
#include "agents/guard/reader.h"
#include "core/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string text(reinterpret_cast<const char*>(data), size);
  agents::guard::ReadShell(text, "/home/u", false);
  agents::guard::ReadShell(text, "C:/Users/u", true);
  agents::guard::Env env;
  env.home = "/home/u";
  env.project = "/home/u/proj";
  env.cwd = "/home/u/proj";
  env.temp = {"/tmp"};
  base::Json input = {{"command", text}};
  agents::guard::Classify("Bash", base::WriteJson(input), env);
  agents::guard::Classify("Bash", text, env);
  return 0;
}
