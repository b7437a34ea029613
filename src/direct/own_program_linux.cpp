#include "direct/own_program_testing.h"

namespace quillmere::direct {

// The kernel's name for the running file: right even when the build folder
// was moved or the program started through a link.
base::Result<std::string> OwnProgram() { return std::string("/proc/self/exe"); }

}  // namespace quillmere::direct
