#pragma once
// The guard's settings file, guard.json in the data folder. Every user (each
// hook process, the host's desk, the guard command) reads it afresh; there is
// no cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agents/guard/guard.h"
#include "core/base/error.h"

namespace quillmere::agents::guard {

// One step allowed for good in a project folder.
struct AlwaysEntry {
  int64_t at = 0;
  std::string dir;
  std::string risk;
  std::string what;
  bool operator==(const AlwaysEntry&) const = default;
};

struct Settings {
  std::vector<AlwaysEntry> always;
  std::vector<std::string> background;
  int64_t changed_at = 0;
  std::string fallback = "deny";
  // Agent settings file (resolved path) -> what installing the hook created there.
  std::map<std::string, std::string> installed;
  bool long_alerts = false;
  bool loop_alerts = false;
  bool on = false;
  int64_t timeout = 10;

  static constexpr size_t kMaxAlways = 200;
  static constexpr size_t kMaxBackground = 50;

  // The settings of <dir>/guard.json, normalised; never fails.
  static Settings Load(const std::filesystem::path& dir);
  base::Status Save(const std::filesystem::path& dir) const;

  std::chrono::minutes TimeoutDuration() const { return std::chrono::minutes(timeout); }
  bool BackgroundAllowed(const std::string& dir) const;
  bool Allowed(const std::string& dir, const std::vector<Finding>& findings) const;
  void Allow(int64_t at, const std::string& dir, const std::string& risk, const std::string& what);
  void SetBackground(const std::string& dir, bool allow);

  // The file's text: indented by one space, a final line feed.
  std::string Encode() const;
  // Decoded over the defaults and normalised.
  static Settings Decode(std::string_view text);
  void Normalise();
};

std::filesystem::path SettingsPath(const std::filesystem::path& dir);

}  // namespace quillmere::agents::guard
