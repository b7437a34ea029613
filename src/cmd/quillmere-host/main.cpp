/*
 * Prepares the process before anything else is opened, then gives Main the arguments, platform and
 * standard streams; its result is the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"

int main(int argc, char** argv) {
  quillmere::cmd::platform::PrepareProcess();
  const std::vector<std::string> args = quillmere::cmd::platform::Arguments(argc, argv);
  return quillmere::cmd::Main(args, quillmere::cmd::CurrentPlatform(), std::cin, std::cout, std::cerr);
}
