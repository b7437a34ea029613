/*
 * Loads, ages and writes the record of measured sizes. Opening is lenient: an unusable number
 * becomes zero and an unusable file leaves the store empty, with its path still set for later
 * saves. Saving drops old entries, encodes the rest and writes the text, and the last step can be
 * called apart from the others.
 */
#include "agents/disk/store.h"

#include <filesystem>
#include <system_error>

#include "agents/disk/paths.h"
#include "agents/disk/projects.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::disk {

namespace {

namespace fs = std::filesystem;

// The file goes through this name on its way to its place.
constexpr std::string_view kTemporary = ".new";

// Reads through double, so 12.7 gives 12. The bounds sit just inside the int64_t range, as casting
// a larger value is undefined; 1e19 gives 0, and the negated test turns NaN away too.
int64_t IntOf(const base::Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!(v > -9e18 && v < 9e18)) return 0;
  return static_cast<int64_t>(v);
}

bool BoolOf(const base::Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Store Store::Open(const std::filesystem::path& data_dir, bool windows) {
  Store s;
  s.windows = windows;
  if (data_dir.empty()) return s;
  s.path = data_dir / kStoreFile;
  // Clears temporaries that an interrupted write left behind, before a new one is made.
  base::RemoveLeftovers(s.path, kTemporary);
  auto text = base::ReadFile(s.path);
  if (!text) return s;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return s;
  s.measured = IntOf(*j, "measured");
  if (const auto f = j->find("folders"); f != j->end() && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) {
      // One malformed entry is passed over without losing the others.
      if (!it->is_object()) continue;
      s.folders[it.key()] = Size{.at = IntOf(*it, "at"),
                                 .bytes = IntOf(*it, "bytes"),
                                 .at_least = BoolOf(*it, "atLeast"),
                                 .newest = IntOf(*it, "newest"),
                                 .files = IntOf(*it, "files")};
    }
  }
  if (const auto d = j->find("docker"); d != j->end() && d->is_object()) {
    s.docker = DockerSize{.at = IntOf(*d, "at"),
                          .ok = BoolOf(*d, "ok"),
                          .size = IntOf(*d, "size"),
                          .reclaimable = IntOf(*d, "reclaimable")};
  }
  return s;
}

// On Windows, paths that differ only in case share one entry. Code that uses folders directly must
// look up and insert by this key.
std::string Store::Key(const std::string& p) const { return windows ? Lower(p) : p; }

bool Store::Due(const std::string& p, int64_t now_ms) const {
  const auto it = folders.find(Key(p));
  return it == folders.end() || now_ms - it->second.at >= kDayMs;
}

bool Store::DockerDue(int64_t now_ms) const {
  // A failed reading is tried again after an hour (3,600,000 ms), a good one only after kDayMs.
  // Without a reading it is due at once.
  if (!docker) return true;
  return now_ms - docker->at >= (docker->ok ? kDayMs : 3600 * 1000);
}

std::string Store::Encode() const {
  base::Json j = base::Json::object();
  // Zero and false values are left out here and below; Open reads an absent key as the same zero
  // or false, so nothing is lost.
  if (measured != 0) j["measured"] = measured;
  base::Json fj = base::Json::object();
  for (const auto& [key, s] : folders) {  // the map keeps the keys sorted
    base::Json e = {{"at", s.at}, {"bytes", s.bytes}};
    if (s.at_least) e["atLeast"] = true;
    if (s.newest != 0) e["newest"] = s.newest;
    if (s.files != 0) e["files"] = s.files;
    fj[key] = std::move(e);
  }
  j["folders"] = std::move(fj);
  if (docker) {
    base::Json d = {{"at", docker->at}, {"ok", docker->ok}};
    if (docker->size != 0) d["size"] = docker->size;
    if (docker->reclaimable != 0) d["reclaimable"] = docker->reclaimable;
    j["docker"] = std::move(d);
  }
  return base::WriteJson(j, base::kJsonStandard);
}

std::string Store::Saved(int64_t now_ms) {
  // An entry aged exactly 30 * kDayMs stays. This changes the store itself, so it belongs on the
  // owner's task.
  std::erase_if(folders, [&](const auto& e) { return now_ms - e.second.at > 30 * kDayMs; });
  return Encode();
}

base::Status Store::Save(int64_t now_ms) {
  // A store without a data folder reports success and writes nothing.
  if (path.empty()) return {};
  return Write(path, Saved(now_ms));
}

// Static, so it can run on another task without touching the store.
base::Status Store::Write(const fs::path& path, const std::string& text) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(dir)));
    // Only a folder made here is narrowed to its owner; an existing one keeps its permissions.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  return base::WriteFileAtomic(path, text, 0600, kTemporary);
}

}  // namespace quillmere::agents::disk
