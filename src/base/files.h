#pragma once
// Whole-file reads and atomic replacement of the system's persistent files.
//
// Another program (a second copy of this one, an editor, a virus scanner) may
// hold a file for a moment; reads and renames that meet such a busy file are
// retried every 5 ms for up to 0.5 s before the last failure is returned.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillmere::base {

// The whole file, retried while busy.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Renames from over to, retried while busy.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes data whole to a temporary name in the same folder ("<name>.<random>.tmp")
// and renames it over path; the file gets the given mode (owner-only by default).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode = 0600);
// WriteFileAtomic of the value's text in the given style.
Status WriteJsonFile(const std::filesystem::path& path, const Json& value,
                     const JsonStyle& style = kJsonFile);

// Whether a failure means the file is held by someone else for now.
bool IsBusy(const Error& error);
// Runs op until it succeeds, fails with something other than busy, or 500 ms
// have passed, waiting 5 ms between tries.
Status UntilFree(const std::function<Status()>& op);

namespace internal {
// The platform's plain operations, without retries.
Result<std::string> ReadOnce(const std::filesystem::path& path);
Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates path exclusively with the mode, writes data and flushes it to disk.
Status WriteNew(const std::filesystem::path& path, std::string_view data, int mode);
}  // namespace internal

}  // namespace quillmere::base
