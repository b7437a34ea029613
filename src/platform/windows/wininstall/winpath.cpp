/*
 * Handles Windows paths as plain text, so the same rules hold on any system the code runs on.
 * VolumeLength splits off the drive or share and Elements cuts up the rest; Clean builds the
 * normal form from them, and Join, Rel and Dir return paths in that form. Names are compared
 * without regard to case. OnDisk is the one step from this text to a path the file system takes.
 */
#include "platform/windows/wininstall/winpath.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/unicode.h"

namespace quillmere::wininstall::winpath {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Runs of separators count as one, and leading or trailing ones give no empty element. The views
// point into the argument, which must outlive them.
std::vector<std::string_view> Elements(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Gives 2 for a drive, the length of \\host\share for a share, and 0 for neither: "\\srv\pub\a"
// gives 9. Callers therefore take more than 2 to mean a share.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  // \\host\share: two separators, a host name, a separator and a share name.
  if (path.size() >= 5 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2]) && path[2] != '.' &&
      path[2] != '?') {
    size_t i = 3;
    while (i < path.size() && !IsSep(path[i])) ++i;
    // A host without a share name after it is not a volume.
    if (i + 1 >= path.size() || IsSep(path[i + 1])) return 0;
    ++i;
    while (i < path.size() && !IsSep(path[i])) ++i;
    return i;
  }
  return 0;
}

bool IsAbs(std::string_view path) {
  const size_t v = VolumeLength(path);
  if (v == 0) return false;
  if (v > 2) return true;  // a UNC share
  // "C:x" is relative to the drive's current folder, so a separator must follow the colon.
  return path.size() > 2 && IsSep(path[2]);
}

// For "C:/a/./b/../c" the volume is "C:", the kept elements end as a and c, and the result is
// "C:\a\c".
std::string Clean(std::string_view path) {
  const size_t v = VolumeLength(path);
  std::string volume(path.substr(0, v));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(v);
  const bool rooted = !rest.empty() && IsSep(rest[0]);
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = volume;
  if (rooted || v > 2) out += '\\';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\\';
    out += kept[i];
  }
  if (v > 2 && kept.empty()) out.pop_back();  // \\host\share alone
  if (out.empty()) return ".";
  // A bare drive is written "C:.", its current folder; Rel turns that "." back into nothing.
  if (out == volume && v == 2) return volume + ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Without this an empty a would put a separator in front of b and make it rooted.
  if (a.empty()) return Clean(b);
  return Clean(std::string(a) + "\\" + std::string(b));
}

bool Same(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// From "C:\a\b" to "C:\a\c\d" one element is shared, so one ".." is followed by the rest:
// "..\c\d". There is no answer across volumes or between a rooted and an unrooted path.
std::optional<std::string> Rel(std::string_view base_path, std::string_view target) {
  const std::string base = Clean(base_path), targ = Clean(target);
  if (Same(base, targ)) return ".";
  const size_t bv = VolumeLength(base), tv = VolumeLength(targ);
  if (!Same(base.substr(0, bv), targ.substr(0, tv))) return std::nullopt;
  std::string_view b = std::string_view(base).substr(bv), t = std::string_view(targ).substr(tv);
  if (b == ".") b = "";
  if (t == ".") t = "";
  const bool b_rooted = (!b.empty() && b[0] == '\\') || bv > 2;
  const bool t_rooted = (!t.empty() && t[0] == '\\') || tv > 2;
  if (b_rooted != t_rooted) return std::nullopt;
  const auto be = Elements(b), te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && Same(be[common], te[common])) ++common;
  // Going back down from a ".." in the base would need the name of a folder the text doesn't give.
  if (common < be.size() && be[common] == "..") return std::nullopt;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "\\..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

std::string Base(std::string_view path) {
  const auto e = Elements(path.substr(VolumeLength(path)));
  return e.empty() ? std::string() : std::string(e.back());
}

std::string Dir(std::string_view path) {
  const size_t v = VolumeLength(path);
  size_t cut = path.size();
  while (cut > v && IsSep(path[cut - 1])) --cut;
  while (cut > v && !IsSep(path[cut - 1])) --cut;
  // The two loops above drop trailing separators, then the last element, and stop at the volume:
  // "C:\a\b" is cut to "C:\a\", which Clean makes "C:\a".
  return Clean(path.substr(0, cut));
}

std::filesystem::path OnDisk(std::string_view path) {
  std::string text(path);
  // Elsewhere a backslash is an ordinary character in a file name, so without this a joined path
  // would be one long name.
  if constexpr (!base::kWindows) std::replace(text.begin(), text.end(), '\\', '/');
  return base::PathFromText(text);
}

}  // namespace quillmere::wininstall::winpath
