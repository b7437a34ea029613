#include <iostream>
#include <string>
#include <vector>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"

int main(int argc, char** argv) {
  quillmere::cmd::platform::PrepareProcess();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillmere::cmd::Main(args, quillmere::cmd::CurrentPlatform(), std::cin, std::cout, std::cerr);
}
