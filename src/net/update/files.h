#pragma once
// The file moves of an update: a program file swapped for its new build with
// the old one kept beside it as ".old", put back when the new one fails or
// vanishes, and the leftovers cleaned away at the next start. Windows lets a
// running program's file be renamed (not deleted), so this works for the
// program that runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace quillmere::update {

namespace fs = std::filesystem;

// Which file a path names: the volume and the file's index on it.
struct Identity {
  uint64_t volume = 0, index = 0;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> IdentityOf(const fs::path& path);

// The automatic-update switch: "autoupdate" in the data folder.
bool Enabled(const fs::path& dir);
base::Status SetEnabled(const fs::path& dir, bool on);

// Moves program aside (".old", else ".old-<ns>") and fresh into its place;
// the kept old file (empty when there was no program file).
base::Result<fs::path> Replace(const fs::path& fresh, const fs::path& program);
// The kept old file back in place of program, a program file there set aside first.
base::Status PutBackKept(const fs::path& program, const fs::path& kept);
// Replace, and the function that undoes it.
base::Result<std::function<base::Status()>> Swap(const fs::path& fresh, const fs::path& program);
// Puts back the ".old" file beside program that is the file that ran at start.
base::Status PutBack(const fs::path& program, const Identity& at_start);
// The program answers "version" with "(build <build>)" within 30 s.
base::Status Starts(const fs::path& program, int64_t build);
// Removes "<name>.old*" and ".<name>.new-*" beside program; failures ignored.
void CleanUp(const fs::path& program);

// The running program's file, links resolved.
base::Result<fs::path> RunningProgram();

// A file that must not exist yet, written piece by piece, flushed to the disk
// before it is closed; removed again unless it was finished.
class NewFile {
 public:
  static base::Result<NewFile> Make(const fs::path& path);
  NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = kNone; }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();
  base::Status Write(std::string_view data);
  // Flushes and closes; the file stays.
  base::Status Finish();

 private:
  static constexpr intptr_t kNone = -1;
  NewFile(fs::path path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  // Closes without removing; the first failure of flushing or closing.
  base::Status Close(bool flush);
  fs::path path_;
  intptr_t handle_;
};

// Writes data to a file that must not exist yet, flushed to the disk before it is closed.
base::Status WriteNewFile(const fs::path& path, std::string_view data);

}  // namespace quillmere::update
