/*
 * Passes cancel requests and the saved book between processes through files. AskCancel adds one
 * line per request; TakeCancels claims the whole file by renaming it, splits it into words and
 * dates them all by the file's last change. BookFile::Save rewrites the book once its counter has
 * moved, and Waiting parses that file afresh on each call.
 */
#include "agents/resume/local.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"

namespace quillmere::agents::resume {

namespace fs = std::filesystem;

namespace {

// The name continues-cancel has while the host reads it.
constexpr std::string_view kTakenSuffix = ".taking";

int64_t UnixMillis(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Runs of space count as one break and no empty word is returned: "ca\n\nall\n" gives "ca" and
// "all".
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::IsUnicodeSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !base::IsUnicodeSpace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

std::vector<Entry> Waiting(const fs::path& dir) {
  auto data = base::ReadFile(dir / base::PathFromText(kBookFile));
  if (!data) return {};
  return ReadBook(*data).Scheduled();
}

base::Status AskCancel(const fs::path& dir, std::string_view id) {
  const fs::path path = dir / base::PathFromText(kCancelFile);
  std::error_code ec;
  // Checked before the open, which creates the file: only a file that wasn't there gets its
  // permissions set.
  const bool existed = fs::exists(path, ec);
  // A stream needn't set errno when it fails, so clearing it keeps an older error out of the
  // report; if it is still zero, EIO is used.
  errno = 0;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return base::Fail(base::Error::FromErrno(errno != 0 ? errno : EIO, "open", base::PathText(path)));
  if (!existed) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  std::string line(base::TrimSpace(id));
  line += '\n';
  errno = 0;
  out.write(line.data(), std::streamsize(line.size()));
  out.flush();
  if (!out) return base::Fail(base::Error::FromErrno(errno != 0 ? errno : EIO, "write", base::PathText(path)));
  return base::Ok();
}

std::optional<Cancels> TakeCancels(const fs::path& dir) {
  const fs::path path = dir / base::PathFromText(kCancelFile);
  fs::path taken = path;
  taken += kTakenSuffix;
  std::error_code ec;
  // A file left by an earlier take goes first, since renaming over it would lose the ids it holds.
  if (!fs::exists(taken, ec)) {
    if (!fs::exists(path, ec)) return std::nullopt;
    if (!base::ReplaceFile(path, taken)) return std::nullopt;
  }
  const auto modified = fs::last_write_time(taken, ec);
  if (ec) return std::nullopt;
  auto text = base::ReadFile(taken);
  if (!text) return std::nullopt;
  fs::remove(taken, ec);
  return Cancels{Words(*text), UnixMillis(modified)};
}

base::Status BookFile::Save(const Book& book) {
  if (!Stale(book)) return base::Ok();
  std::error_code ec;
  // True only when a folder was made, so an existing one keeps its permissions. Failing to make it
  // or to restrict it ends in the error below.
  if (fs::create_directories(dir_, ec)) {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(dir_)));
  if (auto st = base::WriteFileAtomic(dir_ / base::PathFromText(kBookFile), book.Encode()); !st) return st;
  saved_ = book.Rev();
  return base::Ok();
}

}  // namespace quillmere::agents::resume
