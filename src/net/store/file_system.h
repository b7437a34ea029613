#pragma once
// What the store needs of the file system beyond base/files.h.
//
// The pairing window is shared between processes through the modification
// time of "pairing-open", and openings are told apart by exact equality, so
// file times keep every digit the file system gives (nanoseconds on Linux,
// 100 ns on Windows) where the standard library may round to seconds.

#include <filesystem>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::store::internal {

base::Result<base::Time> ModTime(const std::filesystem::path& path);
// Sets the access and modification times.
base::Status SetFileTimes(const std::filesystem::path& path, base::Time t);

// Whether a failure means the file (or its folder) does not exist.
bool IsNotFound(const base::Error& error);


}  // namespace quillmere::store::internal
