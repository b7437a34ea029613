#include "agents/disk/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/path_text.h"
#include "core/base/platform.h"

namespace quillmere::agents::disk {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool SameStart(std::string_view path, std::string_view base, bool windows) {
  if (path.size() < base.size()) return false;
  if (!windows) return path.substr(0, base.size()) == base;
  return Lower(path.substr(0, base.size())) == Lower(base);
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string CleanPath(std::string_view path, bool windows) {
  if (path.empty()) return ".";
  const char sep = windows ? '\\' : '/';
  std::string prefix;
  std::string_view rest = path;
  if (windows) {
    if (rest.size() >= 2 && IsSep(rest[0]) && IsSep(rest[1])) {
      prefix = "\\\\";
      rest.remove_prefix(2);
    } else if (rest.size() >= 2 && rest[1] == ':') {
      prefix = std::string(rest.substr(0, 2));
      rest.remove_prefix(2);
    }
  }
  const bool rooted = !rest.empty() && (windows ? IsSep(rest[0]) : rest[0] == '/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !(windows ? IsSep(rest[j]) : rest[j] == '/')) ++j;
    const std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = prefix;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool Within(std::string_view path, std::string_view base, bool windows) {
  if (!SameStart(path, base, windows)) return false;
  if (path.size() == base.size()) return true;
  if (IsSep(path[base.size()])) return true;
  return !base.empty() && IsSep(base.back());
}

std::string ShQuote(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string PsEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+201C, U+201D and U+201E end a PowerShell string as "\"" does.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\x9C' || text[i + 2] == '\x9D' || text[i + 2] == '\x9E')) {
      out += '`';
      out.append(text.substr(i, 3));
      i += 2;
      continue;
    }
    if (c == '`' || c == '"' || c == '$') out += '`';
    out += c;
  }
  return out;
}

Shell Shell::Local(const std::string& home) {
  Shell sh;
  sh.windows = base::kWindows;
  if (home.empty()) return sh;
  sh.home = CleanPath(home, sh.windows);
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(base::PathFromText(sh.home), ec);
  if (!ec) {
    const std::string real = CleanPath(base::PathText(resolved), sh.windows);
    if (real != sh.home) sh.real = real;
  }
  return sh;
}

std::string Shell::Join(const std::vector<std::string>& parts) const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += windows ? '\\' : '/';
    out += parts[i];
  }
  return windows ? out : CleanPath(out, false);
}

bool Shell::Abs(std::string_view path) const { return AbsPath(path, windows); }

bool AbsPath(std::string_view path, bool windows) {
  if (!windows) return !path.empty() && path[0] == '/';
  if (path.size() >= 3 && path[1] == ':' && IsSep(path[2])) return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::pair<std::string, bool> Shell::Rest(std::string_view path) const {
  const char sep = windows ? '\\' : '/';
  for (const std::string& base : {home, real}) {
    if (base.empty() || base == ".") continue;
    if (path.size() == base.size() && SameStart(path, base, windows)) return {"", true};
    if (path.size() > base.size() && SameStart(path, base, windows) && path[base.size()] == sep) {
      return {std::string(path.substr(base.size() + 1)), true};
    }
  }
  return {"", false};
}

std::string Shell::Show(std::string_view path) const {
  const auto [rest, under] = Rest(path);
  if (!under) return std::string(path);
  if (windows) return rest.empty() ? "$HOME" : "$HOME\\" + rest;
  return rest.empty() ? "~" : "~/" + rest;
}

std::string Shell::Quote(std::string_view path) const {
  const auto [rest, under] = Rest(path);
  if (windows) {
    if (under) return rest.empty() ? "\"$HOME\"" : "\"$HOME\\" + PsEscape(rest) + "\"";
    return "\"" + PsEscape(path) + "\"";
  }
  if (under) return rest.empty() ? "~" : "~/" + ShQuote(rest);
  return ShQuote(path);
}

std::string Shell::RemoveAll(const std::vector<std::string>& paths) const {
  std::string out = windows ? "Remove-Item -Recurse -Force " : "rm -rf ";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += windows ? ", " : " ";
    out += Quote(paths[i]);
  }
  return out;
}

std::string Shell::Key(std::string_view path) const { return windows ? Lower(path) : std::string(path); }

}  // namespace quillmere::agents::disk
