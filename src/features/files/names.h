#pragma once
// Names of received files, and putting them into the downloads folder: any
// name a phone gives becomes one valid on Windows that stays inside the
// folder, and a saved file never replaces one already there.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace quillmere::files {

// A safe name: never empty, at most 180 bytes.
std::string Sanitize(std::string_view name);
// The stem and the extension (without its dot, empty when there is none).
std::pair<std::string, std::string> Split(std::string_view name);
// A name built from name for which exists answers no.
std::string Unique(std::string_view name, const std::function<bool(const std::string&)>& exists);
// A device name of Windows (CON, COM1, ...) made harmless: CON_, NUL_.tar.gz.
std::string DeviceSafe(std::string_view name);
bool ReservedName(std::string_view name);
// At most limit bytes, cut between characters and keeping the extension.
std::string CapBytes(std::string_view name, size_t limit);

// The folder for received files: $QUILLMERE_DOWNLOADS, else "Quillmere" in the
// user's Downloads folder.
std::filesystem::path DownloadsDir();

// Moves the finished part file into folder under a free name from name; the final path.
base::Result<std::filesystem::path> Place(const std::filesystem::path& part, const std::filesystem::path& folder,
                                          std::string_view name);
// Moves from to to, failing with an "already exists" failure when to is taken:
// a hard link where the volume allows, else a copy.
base::Status MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether a failure of MoveNoReplace is the target being taken.
bool AlreadyExists(const base::Error& error);

// The bytes free to this user on the folder's volume, asked of the folder or
// its nearest ancestor that answers; -1 when none does.
int64_t FreeBytes(const std::filesystem::path& folder);

namespace internal {
// The platform's hard link and its copy fallback.
base::Status LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);
std::filesystem::path SystemDownloads();
// Flushes the file's written bytes to the disk.
bool SyncFile(std::FILE* f);
// Opens the file with an fopen mode, whatever characters its path holds.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);
// Moves to a 64-bit offset.
bool SeekFile(std::FILE* f, uint64_t offset);
}  // namespace internal

}  // namespace quillmere::files
