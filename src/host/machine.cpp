/*
 * Turns the maker and product texts into one readable model name that doesn't name the maker
 * twice, and Windows' version numbers into the version people know.
 */
#include "host/machine.h"

#include <algorithm>
#include <cctype>

#include "core/base/ascii.h"

namespace quillmere::host {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool Placeholder(std::string_view s) {
  const std::string l = Lower(base::TrimAscii(s));
  return l.empty() || l == "default string" || l == "not applicable" || l == "system manufacturer" ||
         l == "system product name" || l == "to be filled by o.e.m.";
}

}  // namespace

std::string ModelName(std::string_view manufacturer, std::string_view product, std::string_view fallback) {
  manufacturer = base::TrimAscii(manufacturer);
  product = base::TrimAscii(product);
  if (Placeholder(product)) return std::string(fallback);
  if (Placeholder(manufacturer)) return std::string(product);
  // "Dell Inc." gives "Dell", so the product "dell XPS 13" counts as naming its maker; with no
  // blank, npos makes substr take the whole text.
  const std::string_view first_word = manufacturer.substr(0, manufacturer.find_first_of(" \t"));
  if (Lower(product).rfind(Lower(first_word), 0) == 0) return std::string(product);
  return std::string(manufacturer) + " " + std::string(product);
}

std::string WindowsVersion(unsigned major, unsigned build) {
  // Windows 11 still reports major version 10, so only the build tells the two apart.
  if (major == 10 && build >= 22000) return "11";
  return major == 0 ? "" : std::to_string(major);
}

}  // namespace quillmere::host
