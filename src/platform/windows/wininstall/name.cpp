#include "platform/windows/wininstall/name.h"

#include <cctype>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "net/setupcode/code.h"

namespace quillmere::wininstall {

namespace {

constexpr std::string_view kPrefix = "quillmere-setup";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The last rune of s and its width.
std::pair<long, size_t> LastRune(std::string_view s) {
  for (size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    auto [r, n] = base::DecodeRune(s.substr(s.size() - w));
    if (n == w && r >= 0) return {r, w};
  }
  return {-1, 1};
}

// s without a copy mark at its end (" (2)" or " - Copy"), or s itself.
std::string_view WithoutOneMark(std::string_view s) {
  if (s.ends_with(')')) {
    size_t i = s.size() - 1;
    while (i > 0 && IsDigit(s[i - 1])) --i;
    if (i < s.size() - 1 && i > 0 && s[i - 1] == '(') {
      std::string_view before = s.substr(0, i - 1);
      while (before.ends_with(' ')) before.remove_suffix(1);
      return before;
    }
  }
  std::string_view t = s;
  size_t letters = 0;
  while (!t.empty()) {
    auto [r, w] = LastRune(t);
    if (r < 0 || !base::IsLetter(r)) break;
    t.remove_suffix(w);
    ++letters;
  }
  if (letters == 0) return s;
  while (t.ends_with(' ')) t.remove_suffix(1);
  if (!t.ends_with('-')) return s;
  t.remove_suffix(1);
  if (!t.ends_with(' ')) return s;
  while (t.ends_with(' ')) t.remove_suffix(1);
  return t;
}

std::string_view TrimLead(std::string_view s) {
  while (!s.empty() && (s[0] == '-' || s[0] == '_' || s[0] == ' ' || s[0] == '.')) s.remove_prefix(1);
  return s;
}

std::string_view TrimBoth(std::string_view s) { return base::TrimAscii(s, "-_ ."); }

// The longest beginning of up to 10 letters and digits, one "-" allowed right after the fifth.
size_t HeadLength(std::string_view s) {
  size_t i = 0, count = 0;
  bool dash = false;
  while (i < s.size() && count < 10) {
    if (IsAlnum(s[i])) {
      ++count;
      ++i;
    } else if (s[i] == '-' && count == 5 && !dash) {
      dash = true;
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool OnTestComputer(const setupcounts::Lookup& env, const std::filesystem::path& program,
                    const std::filesystem::path& place) {
  if (env("QUILLMERE_NO_COUNTS") != "1" || program.empty() || place.empty()) return false;
  const std::filesystem::path places[] = {place};
  const std::filesystem::path paths[] = {program};
  return setupcounts::InTestPlace(places, paths);
}

}  // namespace

InstallerNameReading InstallerName(std::string_view name) {
  if (name.size() >= 4 && base::ToLower(name.substr(name.size() - 4)) == ".exe") name.remove_suffix(4);
  InstallerNameReading out;
  if (name.size() < kPrefix.size() || base::ToLower(name.substr(0, kPrefix.size())) != kPrefix) return out;
  out.installer = true;
  std::string_view rest = name.substr(kPrefix.size());
  for (std::string_view shorter = WithoutOneMark(rest); shorter.size() < rest.size(); shorter = WithoutOneMark(rest)) {
    rest = shorter;
  }
  if (rest.starts_with('@')) {
    out.from = setupcounts::ParseFrom(rest.substr(1));
    return out;
  }
  const std::string_view trimmed = TrimLead(rest);
  const size_t head = HeadLength(trimmed);
  const std::string_view tail = trimmed.substr(head);
  if (tail.empty()) {
    out.code = trimmed.substr(0, head);
  } else if (tail[0] == '@' || tail[0] == '_') {
    out.code = trimmed.substr(0, head);
    out.from = setupcounts::ParseFrom(tail.substr(1));
  } else if (rest.starts_with('_') && std::count(trimmed.begin(), trimmed.end(), '+') == 2) {
    out.from = setupcounts::ParseFrom(trimmed);
  } else {
    out.code = TrimBoth(trimmed.substr(0, trimmed.find('@')));
  }
  return out;
}

InstallQuestion Question(const winwords::Words& words, std::string_view code, bool typo) {
  const std::string ask(words.install_question);
  if (!code.empty()) {
    const std::string shown = code.size() == 10 ? setupcode::Shown(code) : std::string(code);
    return {ask + "\n\n" + winwords::Say(words.install_with_code, shown), true};
  }
  if (typo) return {ask + "\n\n" + std::string(words.install_typo), false};
  return {ask, false};
}

Answer TestAnswer(const setupcounts::Lookup& env, const std::filesystem::path& program,
                  const std::filesystem::path& test_place) {
  const std::string said = env("QUILLMERE_SETUP_ANSWER");
  if ((said != "yes" && said != "no") || !OnTestComputer(env, program, test_place)) return {};
  return {true, said == "yes"};
}

std::string TestPlace(const setupcounts::Lookup& env) {
  const std::string drive = env("SystemDrive");
  return (drive.empty() ? std::string("C:") : drive) + "\\quillmere\\check";
}

std::string ReleaseFrom(const setupcounts::Lookup& env, const std::filesystem::path& program,
                        const std::filesystem::path& test_place, std::string_view default_base) {
  const std::string from = env("QUILLMERE_FROM");
  if (from.starts_with("https://")) return from;
  if (!from.empty() && OnTestComputer(env, program, test_place)) return from;
  return std::string(default_base);
}

}  // namespace quillmere::wininstall
