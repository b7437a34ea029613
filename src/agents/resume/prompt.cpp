#include "agents/resume/prompt.h"

#include <array>

namespace quillmere::agents::resume {

namespace {

constexpr size_t kMaxCounted = 30;

constexpr std::array<std::string_view, 4> kMarkers = {">", "\u276f", "\u203a", "\u258c"};
constexpr std::array<std::string_view, 7> kFrame = {" ", "\u00a0", "\t", "\u2502", "\u2503", "\u2551", "|"};
constexpr std::array<std::string_view, 3> kInputBlanks = {" ", "\u00a0", "\t"};
constexpr std::array<std::string_view, 20> kBorder = {
    "\u2500", "\u2501", "\u2550", "\u254c", "\u254d", "\u2504", "\u2505", "\u2508", "\u2509", "\u256d",
    "\u256e", "\u2570", "\u256f", "\u250c", "\u2510", "\u2514", "\u2518", "\u251c", "\u2524", "-"};

struct Flags {
  bool faint = false, grey = false;
};

// A parameter as a number; text that is no number counts as 0.
long Number(std::string_view p) {
  long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    if (n < 100000) n = n * 10 + (c - '0');
  }
  return n;
}

Flags Sgr(std::string_view params, Flags f) {
  std::vector<std::string_view> ps;
  for (size_t start = 0;;) {
    const size_t semi = params.find(';', start);
    ps.push_back(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    const long n = Number(ps[i]);
    if (ps[i].empty() || n == 0) {
      f = Flags{};
    } else if (n == 2) {
      f.faint = true;
    } else if (n == 22) {
      f.faint = false;
    } else if (n == 90) {
      f.grey = true;
    } else if ((n >= 30 && n <= 37) || n == 39 || (n >= 91 && n <= 97)) {
      f.grey = false;
    } else if (n == 38 && i + 2 < ps.size() && ps[i + 1] == "5") {
      const long c = Number(ps[i + 2]);
      f.grey = c == 8 || (c >= 232 && c <= 250);
      i += 2;
    } else if (n == 38 && i + 4 < ps.size() && ps[i + 1] == "2") {
      const long r = Number(ps[i + 2]), g = Number(ps[i + 3]), b = Number(ps[i + 4]);
      f.grey = r == g && g == b && r < 200;
      i += 4;
    }
  }
  return f;
}

template <size_t N>
std::string_view Trim(std::string_view s, const std::array<std::string_view, N>& set) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (auto c : set) {
      if (s.starts_with(c)) {
        s.remove_prefix(c.size());
        more = true;
      }
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        more = true;
      }
    }
  }
  return s;
}

std::string LineText(std::string_view line) { return std::string(Trim(internal::PlainText(line), kFrame)); }

bool IsBorder(std::string_view s) {
  while (!s.empty()) {
    bool matched = false;
    for (auto c : kBorder) {
      if (s.starts_with(c)) {
        s.remove_prefix(c.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Whether text stands between the prompt line and the box's bottom edge.
bool TypedBelow(const std::vector<std::string>& lines, size_t from) {
  bool text = false;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string t = LineText(lines[i]);
    if (t.empty()) continue;
    if (IsBorder(t)) return text;
    text = true;
  }
  return false;
}

}  // namespace

namespace internal {

std::string PlainText(std::string_view line) {
  Flags f;
  std::string out;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c != '\x1b') {
      if (!f.faint && !f.grey) out += c;
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) break;
    if (line[i + 1] != '[') {
      i += 2;
      continue;
    }
    size_t end = i + 2;
    while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E)) ++end;
    if (end >= line.size()) break;
    if (line[end] == 'm') f = Sgr(line.substr(i + 2, end - i - 2), f);
    i = end + 1;
  }
  return out;
}

}  // namespace internal

PromptState PromptEmpty(const std::vector<std::string>& lines) {
  size_t counted = 0;
  for (size_t i = lines.size(); i-- > 0 && counted < kMaxCounted;) {
    const std::string text = LineText(lines[i]);
    if (text.empty()) continue;
    ++counted;
    for (auto marker : kMarkers) {
      if (!text.starts_with(marker)) continue;
      const std::string_view rest = std::string_view(text).substr(marker.size());
      if (!rest.empty() && !rest.starts_with(" ") && !rest.starts_with("\u00a0")) continue;
      if (!Trim(rest, kInputBlanks).empty()) return {false, true};
      return {!TypedBelow(lines, i + 1), true};
    }
  }
  return {false, false};
}

}  // namespace quillmere::agents::resume
