#pragma once
// Which version of the operating system the host runs, for phones and reports.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::host {

// The VERSION_ID of an os-release text when it reads as one to three
// dot-separated numbers of up to three digits ("12", "22.04"), else "".
std::string VersionId(std::string_view release_text);

// The release file's version, read on first use and kept for the life of the
// process even if the file changes or could not be read.
class ReleaseVersion {
 public:
  using Reader = std::function<base::Result<std::string>()>;
  explicit ReleaseVersion(Reader read) : read_(std::move(read)) {}
  const std::string& Get();

  // The process's own, reading "/etc/os-release".
  static ReleaseVersion& System();

 private:
  Reader read_;
  std::once_flag once_;
  std::string value_;
};

// A configured version as it is; else on Linux (an empty name counts as
// "linux") the release file's version; else "".
std::string OsVersion(std::string_view os, std::string_view configured,
                      ReleaseVersion& release = ReleaseVersion::System());

}  // namespace quillmere::host
