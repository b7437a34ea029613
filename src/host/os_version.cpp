/*
 * Finds the version in os-release text, keeps it per ReleaseVersion, and chooses between it and a
 * configured one.
 */
#include "host/os_version.h"

#include <re2/re2.h>

#include "core/base/ascii.h"
#include "core/base/files.h"

namespace quillmere::host {

std::string VersionId(std::string_view text) {
  static const re2::RE2 kVersion(R"(^[0-9]{1,3}(\.[0-9]{1,3}){0,2}$)");
  constexpr std::string_view kKey = "VERSION_ID=";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::TrimAscii(text.substr(0, nl));
    // The last line may lack a newline: npos + 1 would wrap to 0 and the same line would be read
    // forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // The first VERSION_ID line decides, even when its value is refused; later ones aren't looked
    // at.
    return re2::RE2::FullMatch(value, kVersion) ? std::string(value) : std::string();
  }
  return "";
}

const std::string& ReleaseVersion::Get() {
  // Threads that come during the first read wait for it; value_ doesn't change afterwards, so the
  // reference is read without a lock.
  std::call_once(once_, [this] {
    auto text = read_();
    if (text) value_ = VersionId(*text);
  });
  return value_;
}

ReleaseVersion& ReleaseVersion::System() {
  static ReleaseVersion* release = new ReleaseVersion([] { return base::ReadFile("/etc/os-release"); });
  return *release;
}

std::string OsVersion(std::string_view os, std::string_view configured, ReleaseVersion& release) {
  if (!configured.empty()) return std::string(configured);
  if (os.empty() || os == "linux") return release.Get();
  return "";
}

}  // namespace quillmere::host
