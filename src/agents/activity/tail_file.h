#pragma once
// What the tail needs of the platform's files: a file's identity, size and
// modification time, and reads at an offset from a file that another program
// is writing (shared for reading, writing and deletion on Windows).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "base/format.h"

namespace quillmere::activity {

struct FileInfo {
  uint64_t volume = 0;  // device or volume serial
  uint64_t index = 0;   // inode or file index
  int64_t size = 0;
  base::Time modified{};

  bool SameFile(const FileInfo& o) const { return volume == o.volume && index == o.index; }
};

base::Result<FileInfo> StatFile(const std::filesystem::path& path);

class ReadOnlyFile {
 public:
  static base::Result<ReadOnlyFile> Open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Up to n bytes at offset; 0 at the end of the file.
  base::Result<size_t> ReadAt(int64_t offset, char* out, size_t n);

 private:
  static constexpr intptr_t kNone = -1;
  explicit ReadOnlyFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace quillmere::activity
