#pragma once
// Folders that only this account (and the system's own administrators) can open.

#include <string>

#include "core/base/error.h"

// "private" is a keyword, so the component's namespace carries an underscore.
namespace quillmere::private_ {

// Makes the folder and its missing parents private: created owner-only, and an
// existing folder that lets others in is closed to them. A folder that is
// already private is left exactly as it is.
base::Status Folder(const std::string& path);
// Nothing when the folder admits only trusted accounts, else the reason.
base::Status Check(const std::string& path);

namespace internal {
// Gives the folder the owner-only access.
base::Status Protect(const std::string& path);
}  // namespace internal

}  // namespace quillmere::private_
