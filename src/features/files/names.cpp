/*
 * Turns a name from outside into one that can be stored, and moves a finished part file under it
 * without replacing anything. Sanitize works on decoded characters, then passes the result through
 * DeviceSafe and CapBytes. Place looks for a free name with Unique, but what protects an existing
 * file is MoveNoReplace, which fails on a taken name; Place then picks again.
 */
#include "features/files/names.h"

#include <system_error>

#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/utf8.h"
#include "core/crypto/random.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;

bool IsSpaceRune(long r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// ASCII control characters and the invisible marks that steer text direction: with U+202E before
// its "txt.exe", a name can display as evilexe.txt.
bool Dropped(long r) {
  return r < 0x20 || r == 0x7F || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// The runes of s, invalid bytes as U+FFFD.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    // An invalid byte gives a negative r; w must still be above zero, or this loop wouldn't end.
    auto [r, w] = base::DecodeRune(s);
    out.push_back(r < 0 ? U'\uFFFD' : char32_t(r));
    s.remove_prefix(w);
  }
  return out;
}

std::string Utf8(const std::u32string& runes) {
  std::string out;
  for (char32_t r : runes) out += base::EncodeRune(r);
  return out;
}

void TrimIf(std::u32string& s, bool front, bool back, const std::function<bool(char32_t)>& drop) {
  size_t b = 0, e = s.size();
  if (front)
    while (b < e && drop(s[b])) ++b;
  if (back)
    while (e > b && drop(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

}  // namespace

std::string Sanitize(std::string_view name) {
  std::u32string r = Runes(name);
  if (size_t cut = r.find_last_of(U"/\\"); cut != std::u32string::npos) r = r.substr(cut + 1);
  std::u32string kept;
  for (char32_t c : r) {
    if (Dropped(long(c))) continue;
    kept.push_back(std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos ? U'_' : c);
  }
  auto space = [](char32_t c) { return IsSpaceRune(long(c)); };
  // The trims run in turn because one uncovers work for the next: " . . " loses its outer spaces,
  // then the leading dot, then the " ." left at the end, and being empty becomes "file".
  TrimIf(kept, true, true, space);
  TrimIf(kept, true, false, [](char32_t c) { return c == U'.'; });
  TrimIf(kept, false, true, [](char32_t c) { return c == U'.' || c == U' '; });
  TrimIf(kept, true, true, space);
  std::string out = kept.empty() ? "file" : Utf8(kept);
  // The cap comes last because DeviceSafe can add a byte.
  return CapBytes(DeviceSafe(out), 180);
}

bool ReservedName(std::string_view name) {
  // Windows goes by what stands before the first dot, without trailing spaces and in either case,
  // so "con .tar.gz" counts as CON.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const char* word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (base == word) return true;
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
  const std::string rest = base.substr(3);
  // One digit or a superscript 1, 2 or 3 makes a port name: COM1 is reserved, COM10 isn't. A
  // superscript is two bytes in UTF-8, so it is compared as a string.
  return (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\u00B9" || rest == "\u00B2" ||
         rest == "\u00B3";
}

std::string DeviceSafe(std::string_view name) {
  if (!ReservedName(name)) return std::string(name);
  const size_t dot = name.find('.');
  std::string base(name.substr(0, dot));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // The underscore has to go before the first dot; behind it, the part Windows looks at would
  // still be reserved.
  base += '_';
  if (dot != std::string_view::npos) base += name.substr(dot);
  return base;
}

std::pair<std::string, std::string> Split(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  std::string_view ext = name.substr(dot + 1);
  const size_t n = base::RuneCount(ext);
  // An ending that is too long or holds a space is part of the name. Sixteen characters of at most
  // four bytes also keep the suffix to 65 bytes with its dot, well inside Sanitize's 180.
  if (n < 1 || n > 16 || ext.find(' ') != std::string_view::npos) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(ext)};
}

std::string CapBytes(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  auto [stem, ext] = Split(name);
  const std::string suffix = ext.empty() ? "" : "." + ext;
  std::string taken;
  std::string_view rest = stem;
  while (!rest.empty()) {
    auto [r, w] = base::DecodeRune(rest);
    (void)r;
    // The suffix is counted from the start, so the stem alone gives way, one whole character at a
    // time.
    if (suffix.size() + taken.size() + w > limit) break;
    taken += rest.substr(0, w);
    rest.remove_prefix(w);
  }
  taken = std::string(base::TrimAscii(taken, " "));
  if (taken.empty()) return "file" + suffix;
  return taken + suffix;
}

std::string Unique(std::string_view name, const std::function<bool(const std::string&)>& exists) {
  if (!exists(std::string(name))) return std::string(name);
  auto [stem, ext] = Split(name);
  const std::string suffix = ext.empty() ? "" : "." + ext;
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = base::Sprintf("%s %d", stem, n) + suffix;
    if (!exists(candidate)) return candidate;
  }
  uint32_t r = 0;
  // Reached when 2 to 9999 are all taken. The random name isn't put to exists, so this ends even
  // if exists says yes to everything; in Place a clash still fails in MoveNoReplace.
  while (r == 0) {
    uint8_t b[4];
    crypto::Random(b);
    r = base::GetU32(b);
  }
  return base::Sprintf("%s %d", stem, r) + suffix;
}

fs::path DownloadsDir() {
  // The variable names the folder itself: no "Quillmere" is added below it.
  if (const std::string set = base::EnvText("QUILLMERE_DOWNLOADS"); !set.empty()) return base::PathFromText(set);
  fs::path dir = internal::SystemDownloads();
  if (dir.empty()) {
    const fs::path home = base::HomeFolder();
    dir = (home.empty() ? fs::path(".") : home) / "Downloads";
  }
  return dir / "Quillmere";
}

base::Result<fs::path> Place(const fs::path& part, const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "making", base::PathText(folder)));
  // canonical needs the folder to exist, so it follows create_directories. Its absolute path
  // without links is what the target's parent is compared with below.
  const fs::path dir = fs::canonical(folder, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "resolving", base::PathText(folder)));
  // A hard link keeps the part file's mode, so it is set before the final name appears.
  fs::permissions(part, fs::perms(0644), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "setting the mode of", base::PathText(part)));
  const std::string safe = DeviceSafe(name);
  // Another process can take the candidate between the check and the move; the move then fails and
  // the next round looks again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string candidate = Unique(safe, [&](const std::string& n) {
      std::error_code e;
      // Links aren't followed, so a dangling one holds its name; a status that can't be read
      // counts as taken too.
      return fs::symlink_status(dir / base::PathFromText(n), e).type() != fs::file_type::not_found;
    });
    const fs::path target = dir / base::PathFromText(candidate);
    // "../escape.txt" has the parent dir/.., and an absolute name replaces dir altogether; both
    // stop here, before the part file moves.
    if (target.parent_path() != dir || base::PathText(target.filename()) != candidate)
      return base::Fail("the name leaves the folder");
    base::Status st = MoveNoReplace(part, target);
    if (st) return target;
    if (!AlreadyExists(st.error())) return base::Fail(st.error());
  }
  return base::Fail("no free name");
}

base::Status MoveNoReplace(const fs::path& from, const fs::path& to) { return internal::LinkOrCopy(from, to); }

bool AlreadyExists(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    // ERROR_ALREADY_EXISTS and ERROR_FILE_EXISTS are how Windows says it.
    if (e->SystemCode() == EEXIST || (base::kWindows && (e->SystemCode() == 183 || e->SystemCode() == 80)))
      return true;
  return false;
}

int64_t FreeBytes(const fs::path& folder) {
  fs::path p = folder;
  for (;;) {
    std::error_code ec;
    fs::space_info s = fs::space(p, ec);
    if (!ec) return int64_t(s.available);
    // Ends the climb at a root, or when a relative path has run out of parts.
    if (!p.has_relative_path() || p.parent_path() == p) return -1;
    p = p.parent_path();
  }
}

}  // namespace quillmere::files
