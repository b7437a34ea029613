#pragma once
// For the benchmarks of the built program: what the tests of the program
// share, starting this build's program unless QM_PROGRAM_UNDER_TEST names
// another build to measure (this build's carries the sanitizers).

#include <cstdlib>

namespace quillmere::cmd {
inline const char* ProgramUnderTest() {
  const char* named = std::getenv("QM_PROGRAM_UNDER_TEST");
  return named != nullptr && *named != '\0' ? named : QM_PROGRAM_BUILT;
}
}  // namespace quillmere::cmd
#define QM_PROGRAM ::quillmere::cmd::ProgramUnderTest()
#include "cmd/quillmere-host/program_testing.h"
