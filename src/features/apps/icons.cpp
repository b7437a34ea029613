#include "features/apps/icons.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"

namespace quillmere::apps {

namespace fs = std::filesystem;

namespace {

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void Chain(const std::string& theme, const std::vector<fs::path>& bases, std::vector<std::string>* out) {
  if (theme.empty() || out->size() > 10 || std::find(out->begin(), out->end(), theme) != out->end()) return;
  out->push_back(theme);
  for (const auto& base : bases) {
    const fs::path index = base / base::PathFromText(theme) / "index.theme";
    if (!IsFile(index)) continue;
    auto text = base::ReadFile(index);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = base::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view kKey = "Inherits=";
      if (line.substr(0, kKey.size()) != kKey) continue;
      std::string_view parents = line.substr(kKey.size());
      while (true) {
        const size_t comma = parents.find(',');
        Chain(std::string(base::TrimSpace(parents.substr(0, comma))), bases, out);
        if (comma == std::string_view::npos) break;
        parents = parents.substr(comma + 1);
      }
      return;
    }
    return;
  }
}

std::optional<int64_t> Whole(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The value of a desktop entry's string, its escapes undone.
std::string Unescaped(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += v[i];
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> IconBases(const std::vector<std::string>& env) {
  const std::string home = EnvValue(env, "HOME");
  std::string data = EnvValue(env, "XDG_DATA_HOME");
  if (data.empty()) data = base::PathText(base::PathFromText(home) / ".local" / "share");
  std::vector<fs::path> out{base::PathFromText(data) / "icons", base::PathFromText(home) / ".icons"};
  std::string dirs = EnvValue(env, "XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (size_t at = 0;;) {
    const size_t colon = dirs.find(':', at);
    out.push_back(base::PathFromText(dirs.substr(at, colon - at)) / "icons");
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  out.push_back("/var/lib/flatpak/exports/share/icons");
  out.push_back(base::PathFromText(data) / "flatpak" / "exports" / "share" / "icons");
  return out;
}

std::vector<std::string> ThemeChain(const std::string& theme, const std::vector<fs::path>& bases) {
  std::vector<std::string> out;
  Chain(theme, bases, &out);
  if (std::find(out.begin(), out.end(), "hicolor") == out.end()) out.push_back("hicolor");
  return out;
}

int64_t SizeScore(std::string_view folder) {
  if (folder.substr(0, 8) == "scalable") return 1;
  constexpr int64_t kOther = 536870912;
  // width "x" height, then optionally "@" scale and an optional "x"
  const size_t x = folder.find('x');
  if (x == std::string_view::npos) return kOther;
  const auto width = Whole(folder.substr(0, x));
  std::string_view rest = folder.substr(x + 1);
  const size_t at = rest.find('@');
  const auto height = Whole(rest.substr(0, at));
  if (!width || !height) return kOther;
  int64_t size = *width;
  if (at != std::string_view::npos) {
    std::string_view scale = rest.substr(at + 1);
    if (!scale.empty() && scale.back() == 'x') scale.remove_suffix(1);
    const auto s = Whole(scale);
    if (!s) return kOther;
    size *= *s;
  }
  if (size == kIconSize) return 0;
  if (size > kIconSize) return size - (kIconSize - 1);
  return 100000 + kIconSize - size;
}

std::string DesktopEntryIcon(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(line.substr(0, eq)) != "Icon") continue;
    return Unescaped(base::TrimSpace(line.substr(eq + 1)));
  }
  return {};
}

std::string Icons::Find(std::string_view name) const {
  if (name.empty()) return {};
  const fs::path as_path = base::PathFromText(name);
  if (as_path.is_absolute()) return IsFile(as_path) ? base::PathText(as_path) : std::string();
  for (const auto& theme : themes) {
    std::string best;
    int64_t best_score = 0;
    for (const auto& base : bases) {
      std::error_code ec;
      std::vector<std::string> sizes;
      for (fs::directory_iterator it(base / base::PathFromText(theme), ec), end; !ec && it != end; it.increment(ec)) {
        sizes.push_back(base::PathText(it->path().filename()));
      }
      std::sort(sizes.begin(), sizes.end());
      for (const char* ext : {".png", ".svg"}) {
        for (const auto& size : sizes) {
          const fs::path file = base / base::PathFromText(theme) / base::PathFromText(size) / "apps" / base::PathFromText(std::string(name) + ext);
          if (!IsFile(file)) continue;
          const int64_t score = SizeScore(size);
          if (best.empty() || score < best_score) {
            best = base::PathText(file);
            best_score = score;
          }
        }
      }
    }
    if (!best.empty()) return best;
  }
  for (const char* ext : {".png", ".svg", ".xpm"}) {
    const fs::path file = pixmaps / base::PathFromText(std::string(name) + ext);
    if (IsFile(file)) return base::PathText(file);
  }
  return {};
}

}  // namespace quillmere::apps
