#pragma once
// The open-source notices the program prints for `licences`.

namespace quillmere::cmd {

extern const char* const kLicences;

}  // namespace quillmere::cmd
