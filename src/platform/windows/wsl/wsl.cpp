#include "platform/windows/wsl/wsl.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::wsl {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

struct Shared {
  std::mutex mu;
  std::set<std::string> running;
  std::optional<std::chrono::steady_clock::time_point> taken;
  std::map<std::string, std::string> homes;
};

Shared& State() {
  static Shared s;
  return s;
}

std::string HomeOf(const std::string& name, uint32_t uid) {
  for (std::string_view prefix : kShares) {
    auto data = base::ReadFile(base::PathFromText(std::string(prefix) + name + "\\etc\\passwd"));
    if (!data) continue;
    std::string home = PasswdHome(*data, uid);
    if (home.empty() && uid == 0) home = "/root";
    if (home.empty()) continue;
    std::replace(home.begin(), home.end(), '/', '\\');
    return std::string(prefix) + name + home;
  }
  return "";
}

}  // namespace

std::vector<std::string> Listed(std::string_view output) {
  std::string text(output);
  size_t zeros = std::count(output.begin(), output.end(), '\0');
  if (output.size() >= 2 && (zeros * 3 > output.size() || (uint8_t(output[0]) == 0xFF && uint8_t(output[1]) == 0xFE))) {
    // UTF-16 little-endian; what the names need is ASCII-compatible, so the
    // code units are put back as UTF-8.
    text.clear();
    for (size_t i = 0; i + 1 < output.size(); i += 2) {
      const uint32_t u = uint8_t(output[i]) | uint32_t(uint8_t(output[i + 1])) << 8;
      if (u == 0xFEFF) continue;
      if (u < 0x80) {
        text += char(u);
      } else if (u < 0x800) {
        text += char(0xC0 | (u >> 6));
        text += char(0x80 | (u & 0x3F));
      } else {
        text += char(0xE0 | (u >> 12));
        text += char(0x80 | ((u >> 6) & 0x3F));
        text += char(0x80 | (u & 0x3F));
      }
    }
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    // A line may end in the NULs of wide output before its white space.
    const std::string_view line = base::TrimAscii(base::TrimAscii(
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start),
        std::string_view("\0", 1)));
    if (!line.empty()) out.emplace_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string PasswdHome(std::string_view data, uint32_t uid) {
  size_t start = 0;
  const std::string want = std::to_string(uid);
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t f = 0;
    for (;;) {
      const size_t c = line.find(':', f);
      fields.push_back(line.substr(f, c == std::string_view::npos ? std::string_view::npos : c - f));
      if (c == std::string_view::npos) break;
      f = c + 1;
    }
    if (fields.size() >= 6 && fields[2] == want && !fields[5].empty() && fields[5][0] == '/') return std::string(fields[5]);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

std::string DistroOf(std::string_view path) {
  const std::string lower = Lower(path);
  for (std::string_view prefix : kShares) {
    if (!lower.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    return std::string(rest.substr(0, rest.find('\\')));
  }
  return "";
}

std::vector<Distro> Distros() {
  const auto registered = internal::ReadRegistered();
  if (registered.empty()) return {};
  Shared& s = State();
  std::lock_guard lock(s.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!s.taken || now - *s.taken >= std::chrono::seconds(2)) {
    std::set<std::string> names;
    for (const auto& r : registered) names.insert(Lower(r.name));
    s.running.clear();
    if (auto out = internal::ListRunning()) {
      for (const auto& n : Listed(*out)) {
        if (names.contains(Lower(n))) s.running.insert(Lower(n));
      }
    }
    s.taken = now;
  }
  std::vector<Distro> out;
  for (const auto& r : registered) {
    Distro d;
    d.name = r.name;
    d.version = r.version;
    d.running = s.running.contains(Lower(r.name));
    if (d.running) {
      if (std::string home = HomeOf(r.name, r.uid); !home.empty()) s.homes[r.name] = home;
    }
    if (auto it = s.homes.find(r.name); it != s.homes.end()) d.home = it->second;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Distro> Running() {
  std::vector<Distro> out;
  for (auto& d : Distros()) {
    if (d.running) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quillmere::wsl
