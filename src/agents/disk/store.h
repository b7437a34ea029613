#pragma once
// agent-disk.json: the sizes measured, kept across restarts so that a folder
// is measured again only once a day, and Docker's last reading.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace quillmere::agents::disk {

inline constexpr const char* kStoreFile = "agent-disk.json";

struct Size {
  int64_t at = 0;  // Unix ms when recorded
  int64_t bytes = 0;
  bool at_least = false;
  int64_t newest = 0;
  int64_t files = 0;
};

struct DockerSize {
  int64_t at = 0;
  bool ok = false;
  int64_t size = 0;
  int64_t reclaimable = 0;
};

// Owned by one task: the report's loop, or the one-shot listing.
class Store {
 public:
  // The store of the data folder ("": nothing is read or written); a file
  // that is missing, unreadable or not JSON leaves it empty.
  static Store Open(const std::filesystem::path& data_dir, bool windows);

  bool Due(const std::string& path, int64_t now_ms) const;
  bool DockerDue(int64_t now_ms) const;
  // Drops entries older than 30 days, then writes the file.
  base::Status Save(int64_t now_ms);
  // Save in two steps, for an owner that writes off its strand: the text to
  // write after dropping the old entries, and the writing of it.
  std::string Saved(int64_t now_ms);
  static base::Status Write(const std::filesystem::path& path, const std::string& text);
  std::string Key(const std::string& path) const;
  // The file's text.
  std::string Encode() const;

  std::filesystem::path path;
  bool windows = false;
  int64_t measured = 0;
  std::map<std::string, Size> folders;
  std::optional<DockerSize> docker;
};

}  // namespace quillmere::agents::disk
