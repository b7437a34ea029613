#pragma once
// What the tail needs of the platform's files: a file's identity, size and
// modification time, and reads at an offset from a file that another program
// is writing (shared for reading, writing and deletion on Windows).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/format.h"

namespace quillmere::agents::activity {

struct FileInfo {
  uint64_t volume = 0;  // device or volume serial
  uint64_t index = 0;   // inode or file index
  int64_t size = 0;
  base::Time modified{};

  bool SameFile(const FileInfo& o) const { return volume == o.volume && index == o.index; }
};

base::Result<FileInfo> StatFile(const std::filesystem::path& path);

// Reads at an offset, shared with the writer; refuses what is not a regular file.
using ReadOnlyFile = base::ReadOnlyFile;

}  // namespace quillmere::agents::activity
