#include <cctype>

#include "platform/windows/winparts/weblink.h"

namespace quillmere::winparts {

base::Result<std::string> WebLink(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return base::Fail("not a web link");
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return base::Fail("not a web link");
  const std::string rest = text.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return base::Fail("not a web link");
  // The authority runs to the path, query or fragment; the host follows any user part and precedes any port.
  const size_t end = rest.find_first_of("/?#", 2);
  std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (const size_t port = host.find(':'); port != std::string::npos) {
    host = host.substr(0, port);
  }
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7F) return base::Fail("not a web link");  // spaces and controls break a link
  }
  if (host.empty() || host == "[]") return base::Fail("not a web link");
  return scheme + ":" + rest;
}

}  // namespace quillmere::winparts
