/*
 * Plain string helpers for an announcement: HostTxt builds the "key=value" items, SplitTxt takes
 * one apart again, and Escape guards the dots and backslashes of a name.
 */
#include "net/mdns/mdns.h"

namespace quillmere::mdns {

std::string Escape(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '.') out += '\\';
    out += c;
  }
  return out;
}

std::pair<std::string, std::string> SplitTxt(std::string_view item) {
  const size_t eq = item.find('=');
  if (eq == std::string_view::npos) return {std::string(item), std::string()};
  // For "id=1=2" eq is 2, giving "id" and "1=2".
  return {std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))};
}

std::vector<std::string> HostTxt(const std::string& host_id, const std::string& name, const std::string& os) {
  return {"id=" + host_id, "v=1", "n=" + name, "os=" + (os.empty() ? std::string("linux") : os), "m=2"};
}

}  // namespace quillmere::mdns
