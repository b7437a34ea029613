#include "agents/sessions/guard_client.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <utf8proc.h>

#include "core/base/clock.h"
#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLineBuffer = 262144;
constexpr size_t kMostRead = 524288;
constexpr int kMostLines = 400;

// The folder a start-folder line names, or empty.
std::string FolderOf(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j || !j->is_object()) return "";
  std::string cwd = base::MemberText(*j, "cwd");
  if (cwd.empty()) {
    if (auto p = j->find("payload"); p != j->end()) cwd = base::MemberText(*p, "cwd");
  }
  if (cwd.empty() || !base::PathFromText(cwd).is_absolute()) return "";
  // Cleaned: no "." or ".." parts and no separator at the end.
  fs::path clean = base::PathFromText(cwd).lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return base::PathText(clean);
}

}  // namespace

bool PlainID(const std::string& text) {
  if (text.empty() || !base::IsValidUtf8(text)) return false;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto [rune, size] = base::DecodeRune(rest);
    if (rune < 0 || size == 0) return false;
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
    const bool number = cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
    if (rune != '-' && !base::IsLetter(rune) && !number) return false;
    rest.remove_prefix(size);
  }
  return true;
}

std::string CodexSession(const std::string& codex_folder, const std::string& id, base::Time now) {
  if (codex_folder.empty() || id.empty()) return "";
  const std::tm today = base::LocalTime(std::chrono::system_clock::to_time_t(now));
  const std::string suffix = id + ".jsonl";
  for (int back = 0; back < 8; ++back) {
    // Midday keeps a change of clocks from skipping or repeating a day.
    std::tm day = today;
    day.tm_mday -= back;
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    std::mktime(&day);
    char y[16], m[16], d[16];
    std::snprintf(y, sizeof y, "%04d", day.tm_year + 1900);
    std::snprintf(m, sizeof m, "%02d", day.tm_mon + 1);
    std::snprintf(d, sizeof d, "%02d", day.tm_mday);
    const fs::path folder = base::PathFromText(codex_folder) / "sessions" / y / m / d;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = base::PathText(it->path().filename());
      if (name.ends_with(suffix)) names.push_back(name);
    }
    if (!names.empty()) return base::PathText(folder / base::PathFromText(*std::min_element(names.begin(), names.end())));
  }
  return "";
}

std::string SessionStart(const base::Json& event, const std::string& codex_folder, base::Time now) {
  std::string log = base::MemberText(event, "transcript_path");
  if (!log.empty() && !base::PathFromText(log).is_absolute()) log.clear();
  if (log.empty()) {
    if (const std::string id = base::MemberText(event, "session_id"); PlainID(id))
      log = CodexSession(codex_folder, id, now);
  }
  if (log.empty()) return "";
  auto in = base::ReadOnlyFile::Open(base::PathFromText(log));
  if (!in) return "";
  std::string data(kMostRead, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = in->ReadAt(static_cast<int64_t>(got), data.data() + got, data.size() - got);
    if (!n) return "";
    if (*n == 0) break;
    got += *n;
  }
  const bool whole = got < data.size();  // the file ended within the limit
  data.resize(got);
  std::string_view rest(data);
  for (int lines = 0; lines < kMostLines && !rest.empty(); ++lines) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos && !whole) break;  // cut by the limit
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() > kLineBuffer || line.empty()) continue;  // a longer line is skipped whole
    if (std::string folder = FolderOf(line); !folder.empty()) return folder;
  }
  return "";
}

}  // namespace quillmere::agents::sessions
