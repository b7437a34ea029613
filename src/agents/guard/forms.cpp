// Safe forms of cd, chmod, rm, shells running project scripts, sed, awk and
// perl: the shapes of these commands that are clearly safe.
#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

bool Literal(const Word& w) { return !w.dynamic && w.subs.empty() && !w.process; }

}  // namespace

MaybeFinding Rules::CdSafe(const Words& words) {
  bool ended = false;
  for (const Word& w : words) {
    if (!ended && w.text == "--") {
      ended = true;
      continue;
    }
    if (!ended && StartsWith(w.text, "-") && w.text.size() > 1) continue;
    if (w.text == "-" || w.glob) return Finding{"unknown", "", ""};
    if (Literal(w)) {
      if (auto r = Resolve(w.text)) {
        for (const std::string& t : env.temp)
          if (*r == t) return std::nullopt;
      }
    }
    return Paths({w}, true, false);
  }
  if (!env.home.empty() && InsideProject(env.home, false)) return std::nullopt;
  return Finding{"read", "~", ""};
}

bool SimpleMode(std::string_view mode) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  if (mode.size() == 3 && std::all_of(mode.begin(), mode.end(), octal)) return true;
  if (mode.size() == 4 && mode[0] == '0' && std::all_of(mode.begin(), mode.end(), octal)) return true;
  static const RE2 kClause("^[ugoa]*[-+=][rwxX]*$");
  for (const std::string& clause : Split(mode, ',')) {
    if (!RE2::FullMatch(clause, kClause)) return false;
    if (clause.find_first_of("rwxX") == std::string::npos) return false;
  }
  return true;
}

MaybeFinding Rules::ChmodSafe(const Words& words, const Finding& fallback) {
  bool mode = false;
  Words files;
  for (const Word& w : words) {
    if (w.text == "-v" || w.text == "-f") continue;
    if (!mode) {
      if (!SimpleMode(w.text)) return fallback;
      mode = true;
      continue;
    }
    if (StartsWith(w.text, "-")) return fallback;
    files.push_back(w);
  }
  if (files.empty()) return fallback;
  return Paths(files, false, false);
}

MaybeFinding Rules::RemoveSafe(const Words& words, const Finding& fallback) {
  Words paths;
  bool recursive = false, ended = false;
  for (const Word& w : words) {
    const std::string& t = w.text;
    if (!ended && t == "--") {
      ended = true;
      continue;
    }
    if (!ended && StartsWith(t, "-") && t.size() > 1) {
      if (t == "--recursive" || (!StartsWith(t, "--") && t.find_first_of("rR") != std::string::npos)) recursive = true;
      continue;
    }
    paths.push_back(w);
  }
  if (paths.empty()) return fallback;
  if (MaybeFinding f = Paths(paths, false, false)) {
    if (f->risk == "outside" || f->risk == "autorun") f->risk = "delete";
    return f;
  }
  if (!recursive) return std::nullopt;
  for (const Word& w : paths) {
    auto r = Resolve(w.text);
    if (!r) return Finding{"delete", "", ""};
    if (!env.project.empty() && env.Same(*r, env.project)) return Finding{"delete", Display(*r), *r};
    if (IsBuildOutput(*r) || Location(*r) == 0) continue;
    return Finding{"delete", Display(*r), *r};
  }
  return std::nullopt;
}

std::optional<Word> Rules::ProjectScript(const Words& words) {
  static const std::string kLetters = "eouxvnlpfhaBCEHPT";
  size_t k = 0;
  while (k < words.size()) {
    const std::string& t = words[k].text;
    if (!StartsWith(t, "-") && !StartsWith(t, "+")) break;
    if (t == "--norc" || t == "--noprofile" || t == "--login") {
      ++k;
      continue;
    }
    if (StartsWith(t, "--") || t == "-" || t == "+") return std::nullopt;
    for (char c : t.substr(1))
      if (kLetters.find(c) == std::string::npos) return std::nullopt;
    k += t.find_first_of("oO", 1) != std::string::npos ? 2 : 1;
  }
  if (k >= words.size()) return std::nullopt;
  if (ProjectFile(words[k])) return words[k];
  return std::nullopt;
}

namespace {

// Reads one sed address at i; 0 none, 1 read, -1 malformed.
int SedAddress(std::string_view s, size_t& i) {
  if (i >= s.size()) return 0;
  if (s[i] == '$') {
    ++i;
    return 1;
  }
  if (IsAsciiDigit(static_cast<unsigned char>(s[i]))) {
    while (i < s.size() && IsAsciiDigit(static_cast<unsigned char>(s[i]))) ++i;
    return 1;
  }
  if (s[i] == '/') {
    ++i;
    while (i < s.size() && s[i] != '/') {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '\n') return -1;
      ++i;
    }
    if (i >= s.size()) return -1;
    ++i;
    return 1;
  }
  return 0;
}

}  // namespace

bool ReadOnlySed(std::string_view s) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ';' || s[i] == '\n')) ++i;
    if (i >= s.size()) return true;
    int a = SedAddress(s, i);
    if (a < 0) return false;
    if (a == 1 && i < s.size() && s[i] == ',') {
      ++i;
      if (SedAddress(s, i) != 1) return false;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '!')) ++i;
    if (i >= s.size()) return false;
    char c = s[i++];
    if (c == 'p' || c == 'l' || c == '=' || c == 'd') {
    } else if (c == 'q' || c == 'Q') {
      while (i < s.size() && IsAsciiDigit(static_cast<unsigned char>(s[i]))) ++i;
    } else if (c == 's') {
      if (i >= s.size()) return false;
      char d = s[i];
      if (d == '\n' || d == '\\') return false;
      ++i;
      for (int part = 0; part < 2; ++part) {
        while (i < s.size() && s[i] != d) {
          if (s[i] == '\\') {
            i += 2;
            continue;
          }
          if (s[i] == '\n') return false;
          ++i;
        }
        if (i >= s.size()) return false;
        ++i;
      }
      while (i < s.size() && std::string_view("gpiI0123456789").find(s[i]) != std::string_view::npos) ++i;
    } else {
      return false;
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] != ';' && s[i] != '\n') return false;
  }
}

bool SedMightTouchFiles(std::string_view word) {
  std::string piece;
  auto check = [](std::string_view p) {
    size_t i = 0;
    auto skip = [&] {
      while (i < p.size() && std::string_view(" \t0123456789$,!~+").find(p[i]) != std::string_view::npos) ++i;
    };
    skip();
    if (i < p.size() && (p[i] == '/' || p[i] == '\\')) {
      ++i;
      while (i < p.size() && p[i] != '/') i += p[i] == '\\' ? 2 : 1;
      ++i;
      skip();
    }
    if (i >= p.size()) return false;
    char c = p[i];
    if (std::string_view("wWrReE{").find(c) != std::string_view::npos) return true;
    if (c == 's' && i + 1 < p.size()) {
      char d = p[i + 1];
      size_t j = i + 2;
      int seen = 0;
      while (j < p.size() && seen < 2) {
        if (p[j] == '\\') {
          j += 2;
          continue;
        }
        if (p[j] == d) ++seen;
        ++j;
      }
      if (seen == 2 && p.substr(std::min(j, p.size())).find_first_of("wWeE") != std::string_view::npos) return true;
    }
    return false;
  };
  for (char c : word) {
    if (c == ';' || c == '\n') {
      if (check(piece)) return true;
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  return check(piece);
}

namespace {

bool SedOption(std::string_view t) {
  return t == "-n" || t == "-E" || t == "-r" || t == "-u" || t == "-s" || t == "-z" || t == "--quiet" ||
         t == "--silent" || t == "--posix" || t == "--debug";
}

FilesForm SedForm(const Words& words, bool edit) {
  FilesForm out;
  std::vector<std::string> scripts;
  bool given = false, ended = false, in_place = false, bare = false;
  Words files;
  for (size_t k = 0; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::string& t = w.text;
    if (ended || !StartsWith(t, "-") || t == "-") {
      if (!ended && edit && bare && t.empty() && w.quoted && files.empty() && !given) {
        bare = false;  // an empty backup suffix
        continue;
      }
      files.push_back(w);
      continue;
    }
    if (t == "--") {
      ended = true;
    } else if (t == "-e" || t == "--expression") {
      if (k + 1 >= words.size()) return out;
      const Word& s = words[++k];
      if (!Literal(s)) return out;
      scripts.push_back(s.text);
      given = true;
    } else if (StartsWith(t, "--expression=")) {
      if (!Literal(w)) return out;
      scripts.push_back(t.substr(13));
      given = true;
    } else if (SedOption(t)) {
    } else if (edit && t == "-i") {
      bare = in_place = true;
    } else if (edit && t == "--in-place") {
      in_place = true;
    } else if (edit && StartsWith(t, "--in-place=")) {
      if (!PlainSuffix(t.substr(11))) return out;
      in_place = true;
    } else if (edit && StartsWith(t, "-i")) {
      if (!PlainSuffix(t.substr(2))) return out;
      in_place = true;
    } else {
      return out;
    }
  }
  if (edit && !in_place) return out;
  if (!given) {
    if (files.empty() || (edit && files.size() < 2)) return out;
    if (!Literal(files[0])) return out;
    scripts.push_back(files[0].text);
    files.erase(files.begin());
    if (edit && bare && !files.empty() && SedMightTouchFiles(files[0].text)) return out;
  }
  for (const std::string& s : scripts)
    if (!ReadOnlySed(s)) return out;
  out.ok = true;
  out.files = std::move(files);
  return out;
}

}  // namespace

FilesForm SedFiles(const Words& words) { return SedForm(words, false); }
FilesForm SedEdit(const Words& words) { return SedForm(words, true); }

FilesForm AwkFiles(const Words& words) {
  FilesForm out;
  size_t k = 0;
  bool ended = false;
  for (; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (ended || !StartsWith(t, "-")) break;
    if (t == "--") {
      ended = true;
    } else if (t == "-F" || t == "-v") {
      if (k + 1 >= words.size()) return out;
      ++k;
    } else if ((StartsWith(t, "-F") || StartsWith(t, "-v")) && t.size() > 2) {
    } else {
      return out;
    }
  }
  if (k >= words.size() || !Literal(words[k])) return out;
  const std::string& program = words[k].text;
  for (std::string_view bad : {"system", "getline", "|", ">", "close", "fflush", "ENVIRON", "ARGV", "@load", "@include"})
    if (Contains(program, bad)) return out;
  out.ok = true;
  out.files.assign(words.begin() + static_cast<long>(k) + 1, words.end());
  return out;
}

FilesForm PerlEdit(const Words& words) {
  FilesForm out;
  bool in_place = false, print = false;
  std::optional<Word> code;
  Words files;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (!StartsWith(t, "-")) {
      files.push_back(words[k]);
      continue;
    }
    if (code) return out;
    if (t == "-l" || t == "-w") {
    } else if (t == "-p") {
      print = true;
    } else if (t == "-i") {
      in_place = true;
    } else if (StartsWith(t, "-i.")) {
      if (!PlainSuffix(t.substr(2))) return out;
      in_place = true;
    } else if (t == "-pi") {
      in_place = print = true;
    } else if (StartsWith(t, "-pi.")) {
      if (!PlainSuffix(t.substr(3))) return out;
      in_place = print = true;
    } else if (t == "-e" || t == "-pe") {
      if (k + 1 >= words.size()) return out;
      if (t == "-pe") print = true;
      code = words[++k];
    } else {
      return out;
    }
  }
  if (!in_place || !print || !code || !Literal(*code) || !PlainSubstitution(code->text)) return out;
  out.ok = true;
  out.files = std::move(files);
  return out;
}

bool PlainSubstitution(std::string_view code) {
  std::string_view s = TrimBlank(code);
  if (!s.empty() && s.back() == ';') s = TrimBlank(s.substr(0, s.size() - 1));
  if (s.size() < 4 || s[0] != 's') return false;
  unsigned char d = static_cast<unsigned char>(s[1]);
  if (IsAsciiAlnum(d) || d >= 0x80 || d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '\v' || d == '\f' ||
      std::string_view("{}[]()<>\\").find(static_cast<char>(d)) != std::string_view::npos)
    return false;
  size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) != d) i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) return false;
    ++i;
  }
  for (char c : s.substr(i))
    if (std::string_view("gimsx").find(c) == std::string_view::npos) return false;
  for (std::string_view bad : {"(?{", "(??{", "(*{", "${", "@{", "`"})
    if (Contains(s, bad)) return false;
  return true;
}

bool PlainSuffix(std::string_view suffix) {
  for (unsigned char c : suffix)
    if (!(IsAsciiAlnum(c) || c == '.' || c == '_' || c == '~' || c == '-')) return false;
  return true;
}

Rules::CopyForm Rules::CopyParts(const std::string& name, const Words& words) {
  CopyForm f;
  f.recursive = name == "mv";
  bool ended = false;
  for (size_t k = 0; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::string& t = w.text;
    if (ended || t == "-" || !StartsWith(t, "-") || w.dynamic) {
      if (!t.empty()) f.sources.push_back(w);
      continue;
    }
    if (t == "--") {
      ended = true;
    } else if (t == "--recursive" || t == "--archive") {
      f.recursive = true;
    } else if (t == "--no-target-directory") {
      f.into = 2;
    } else if (t == "--parents") {
      f.parents = true;
    } else if (t == "--target-directory" || t == "--suffix") {
      if (k + 1 < words.size() && t == "--target-directory") f.dest = words[k + 1];
      ++k;
    } else if (StartsWith(t, "--target-directory=")) {
      f.dest = Word::Plain(t.substr(19));
      f.dest->dynamic = w.dynamic;
    } else if (!StartsWith(t, "--")) {
      for (size_t j = 1; j < t.size(); ++j) {
        char c = t[j];
        if (c == 'r' || c == 'R' || c == 'a') f.recursive = true;
        if (c == 'T') f.into = 2;
        if (c == 't' || c == 'S' || (name == "install" && (c == 'm' || c == 'o' || c == 'g'))) {
          // The value is the rest of the word or the next one.
          Word v = j + 1 < t.size() ? Word::Plain(t.substr(j + 1)) : (k + 1 < words.size() ? words[++k] : Word{});
          if (c == 't') f.dest = v;
          break;
        }
      }
    }
  }
  if (f.parents) {
    f.into = 3;
    if (!f.dest && f.sources.size() >= 2) {
      f.dest = f.sources.back();
      f.sources.pop_back();
    }
  } else if (f.dest) {
    f.into = 1;
  } else if (f.sources.size() >= 2) {
    f.dest = f.sources.back();
    f.sources.pop_back();
    if (f.sources.size() > 1) f.into = 1;
  } else {
    f.sources.clear();
  }
  return f;
}

FindForm FindParts(const Words& words) {
  // find reads its leading options (-H -L -P, GNU's -D list and -O level),
  // then one "--" that ends them, then its start points up to the first word
  // that begins an expression; with none it searches ".".
  FindForm f;
  size_t k = 0;
  while (k < words.size()) {
    const std::string& t = words[k].text;
    if (t == "-H" || t == "-P" || t == "-E" || t == "-X" || t == "-s" || t == "-x" || t == "-d") {
      f.words.push_back(words[k++]);
    } else if (t == "-L") {
      f.follow = true;
      f.words.push_back(words[k++]);
    } else if (t == "-D" && k + 1 < words.size()) {
      f.words.push_back(words[k++]);
      f.words.push_back(words[k++]);
    } else if (StartsWith(t, "-O") && t.size() > 2 && t.find_first_not_of("0123456789", 2) == std::string::npos) {
      f.words.push_back(words[k++]);
    } else {
      break;
    }
  }
  if (k < words.size() && words[k].text == "--") ++k;
  for (; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (StartsWith(t, "-") || t == "(" || t == "!" || t == ")" || t == ",") break;
    f.starts.push_back(words[k]);
    f.words.push_back(words[k]);
  }
  for (; k < words.size(); ++k) {
    if (words[k].text == "-follow") f.follow = true;
    f.words.push_back(words[k]);
  }
  if (f.starts.empty()) f.starts.push_back(Word::Plain("."));
  return f;
}

}  // namespace quillmere::agents::guard
