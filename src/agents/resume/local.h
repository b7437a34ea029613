#pragma once
// The book's files in the data folder: continues.json, which only the running
// host writes, and continues-cancel, to which any process appends the ids it
// wants cancelled (or "all") for the running host to take.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/resume/book.h"
#include "core/base/error.h"

namespace quillmere::agents::resume {

inline constexpr std::string_view kBookFile = "continues.json";
inline constexpr std::string_view kCancelFile = "continues-cancel";

// Copies of the scheduled entries of dir's continues.json; none when it can't be read.
std::vector<Entry> Waiting(const std::filesystem::path& dir);
// Appends the id, trimmed, and a line feed to dir's continues-cancel.
base::Status AskCancel(const std::filesystem::path& dir, std::string_view id);
// Takes the cancel requests waiting in dir, or none when there are none or
// they can't be read yet. The file is first renamed to a name of the host's
// own, so an id another process appends while it is read goes to a new file
// for the next take instead of being removed unread; a taken file that could
// not be read stays under that name and is taken first next time.
std::optional<Cancels> TakeCancels(const std::filesystem::path& dir);

// Keeps dir's continues.json in step with the book. A change counts as saved
// only once the file holds it, so a save that failed is tried again at the
// next call even when the book did not change since.
class BookFile {
 public:
  // saved is the book's counter that the file already holds.
  BookFile(std::filesystem::path dir, int64_t saved) : dir_(std::move(dir)), saved_(saved) {}
  bool Stale(const Book& book) const { return book.Rev() != saved_; }
  // Writes the book when it changed since the last save that succeeded.
  base::Status Save(const Book& book);

 private:
  std::filesystem::path dir_;
  int64_t saved_;
};

}  // namespace quillmere::agents::resume
