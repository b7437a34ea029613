// The counts' header brings Asio, whose Winsock headers must come before windows.h.
#include "net/setupcounts/counts.h"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace quillmere::setupcounts {

std::vector<std::filesystem::path> TestPlaces() {
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) places.push_back(temp);
  const wchar_t* drive = _wgetenv(L"SystemDrive");
  places.push_back(std::filesystem::path(drive && *drive ? drive : L"C:") / L"\\quillmere\\check");
  return places;
}

}  // namespace quillmere::setupcounts
