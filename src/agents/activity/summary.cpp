#include "agents/activity/summary.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

using base::DecodeRune;

struct Tables {
  std::map<std::string, std::set<std::string>, std::less<>> wrappers;
  std::map<std::string, std::set<std::string>, std::less<>> subcommands;

  static std::set<std::string> Words(std::string_view list) {
    std::set<std::string> out;
    std::istringstream in{std::string(list)};
    for (std::string w; in >> w;) out.insert(w);
    return out;
  }

  Tables() {
    wrappers = {
        {"sudo", Words("-u -g -h -p -C -D -r -t -U -T --user --group --host --prompt --chdir")},
        {"doas", Words("-u -C")},
        {"env", Words("-u -C -S -P --unset --chdir --split-string")},
        {"time", Words("-f -o --format --output")},
        {"nohup", {}},
        {"command", {}},
        {"exec", Words("-a")},
    };
    const std::pair<const char*, const char*> subs[] = {
        {"bun", "add build install run test x"},
        {"brew", "install list update upgrade"},
        {"cargo", "build check clippy fmt install run test"},
        {"deno", "run task test"},
        {"docker", "build compose exec logs ps pull push run"},
        {"dotnet", "build run test"},
        {"flutter", "build run test"},
        {"gh", "api issue pr release repo run"},
        {"git",
         "add branch checkout clone commit diff fetch log merge pull push rebase reset show stash status switch "
         "tag worktree"},
        {"go", "build fmt get install mod run test vet"},
        {"gradle",
         "assemble assembleDebug assembleRelease build bundleRelease check clean installDebug lint tasks test"},
        {"kubectl", "apply delete describe exec get logs"},
        {"npm", "add build ci exec install run start test"},
        {"pip", "install list"},
        {"swift", "build package run test"},
        {"terraform", "apply init plan"},
        {"uv", "add pip run sync"},
        {"wrangler", "deploy dev tail"},
    };
    for (const auto& [program, list] : subs) subcommands[program] = Words(list);
    subcommands["gradlew"] = subcommands["gradle"];
    subcommands["pnpm"] = subcommands["npm"];
    subcommands["yarn"] = subcommands["npm"];
    subcommands["pip3"] = subcommands["pip"];
  }
};

const Tables& TheTables() {
  static const Tables tables;
  return tables;
}
[[maybe_unused]] const Tables& kBuiltAtStart = TheTables();

using SeparatorTest = size_t (*)(std::string_view rest);

size_t ChainAt(std::string_view rest) {
  if (rest.starts_with("||") || rest.starts_with("&&")) return 2;
  if (rest.starts_with("&>")) return 0;
  if (rest.starts_with("&") || rest.starts_with(";") || rest.starts_with("|")) return 1;
  return 0;
}

size_t SpaceAt(std::string_view rest) {
  const auto [r, n] = DecodeRune(rest);
  return base::IsUnicodeSpace(r) ? n : 0;
}

std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, SeparatorTest sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  char quote = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    const bool copy = c == '&' && i > 0 && (text[i - 1] == '>' || text[i - 1] == '<');
    if (!copy) {
      if (const size_t n = sep(text.substr(i)); n > 0) {
        if (i > start) pieces.push_back(text.substr(start, i - start));
        i += n;
        start = i;
        continue;
      }
    }
    i += DecodeRune(text.substr(i)).second;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

bool IsAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  for (char c : w.substr(0, eq)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

size_t Redirection(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  const std::string_view rest = w.substr(i);
  if (rest.empty() || (rest[0] != '<' && rest[0] != '>' && rest[0] != '&')) return 0;
  if (rest[0] == '&' && !rest.starts_with("&>")) return 0;
  for (std::string_view alone : {"<", ">", ">>", ">&", "<&", "<<", "&>", "&>>"}) {
    if (rest == alone) return 2;
  }
  return 1;
}

std::vector<std::string_view> Leading(std::vector<std::string_view> words) {
  const auto& wrappers = TheTables().wrappers;
  const std::set<std::string>* options = nullptr;  // set once a wrapper was seen
  size_t i = 0;
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (IsAssignment(w)) {
      ++i;
      continue;
    }
    if (const size_t n = Redirection(w); n > 0) {
      i += std::min(n, words.size() - i);
      continue;
    }
    if (auto it = wrappers.find(w); it != wrappers.end()) {
      options = &it->second;
      ++i;
      continue;
    }
    if (options == nullptr) break;
    if (!w.starts_with("-")) break;
    if (w.find('=') == std::string_view::npos && options->count(std::string(w)) > 0 && i + 1 < words.size()) {
      i += 2;
    } else {
      ++i;
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

bool ProgramPath(std::string_view w) {
  return w.find_first_of("=\"'") == std::string_view::npos && !w.ends_with("\\");
}

bool UsableProgram(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view FirstLine(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (base::IsLineBreak(r)) return s.substr(0, i);
    i += n;
  }
  return s;
}

}  // namespace

std::string_view LastPathComponent(std::string_view path, bool backslash) {
  if (path.empty()) return path;
  auto isSep = [&](char c) { return c == '/' || (backslash && c == '\\'); };
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  if (end == 0) return path.substr(0, 1);
  size_t start = end;
  while (start > 0 && !isSep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

bool UnsafeLine(std::string_view line, bool backslash) {
  if (line.find("$(") != std::string_view::npos || line.find('`') != std::string_view::npos) return true;
  std::string_view rest = line;
  if (backslash && line.find(';') == std::string_view::npos) {
    // Skip leading white space, then the first field when it is a program path.
    size_t i = 0;
    while (i < rest.size()) {
      const size_t n = SpaceAt(rest.substr(i));
      if (n == 0) break;
      i += n;
    }
    size_t j = i;
    while (j < rest.size() && SpaceAt(rest.substr(j)) == 0) j += DecodeRune(rest.substr(j)).second;
    if (j > i && ProgramPath(rest.substr(i, j - i))) rest = rest.substr(j);
  }
  return rest.find('\\') != std::string_view::npos;
}

std::string ShortCommandWith(std::string_view command, bool backslash) {
  const std::string_view line = FirstLine(command);
  if (UnsafeLine(line, backslash)) return "";
  const auto& subs = TheTables().subcommands;
  for (std::string_view segment : SplitOutsideQuotes(line, ChainAt)) {
    const auto words = Leading(SplitOutsideQuotes(segment, SpaceAt));
    if (words.empty()) continue;
    const std::string_view program = LastPathComponent(words[0], backslash);
    if (program == "cd") continue;
    if (!UsableProgram(program)) return "";
    std::string out(program);
    if (words.size() > 1) {
      if (auto it = subs.find(program); it != subs.end() && it->second.count(std::string(words[1])) > 0) {
        out += ' ';
        out += words[1];
      }
    }
    return out;
  }
  return "";
}

std::string ShortCommand(std::string_view command) { return ShortCommandWith(command, BackslashPaths()); }

}  // namespace quillmere::agents::activity
