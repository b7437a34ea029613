#pragma once
// A change of the guard's settings, from a phone ("guardSet") or the guard
// command: the hook put into or taken out of each agent's settings, the
// switches, the background allowances, and what phones are shown of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/guard/places.h"
#include "agents/guard/settings.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::agents::guard {

struct GuardSet {
  std::optional<bool> on;
  std::optional<int64_t> timeout;  // minutes
  std::optional<std::string> fallback;
  std::optional<bool> loop;
  std::optional<bool> long_alerts;
  bool forget = false;
  int64_t at = 0;  // Unix ms of the settings the phone saw; 0 for no check
  struct Background {
    std::string project;  // the first 16 hex characters of the folder's SHA-256
    bool allow = false;
  };
  std::optional<Background> background;

  // Nothing when the payload is not JSON or not op "guardSet"; wrong kinds of
  // values read as not given.
  static std::optional<GuardSet> Parse(std::string_view payload);
  // Only the background allowance changes: what a look-only phone may do.
  bool OnlyBackground() const;
};

struct Applied {
  bool changed = false;
  base::Status status;  // the sentence for the phone on failure
};

// Applies the change to <dir>/guard.json and the agents' settings. project
// turns a project key into its folder (may be empty); now_ms stamps the change.
Applied ApplyGuard(const std::filesystem::path& dir, const Places& places, const std::string& program,
                   const std::function<std::string(const std::string&)>& project, const GuardSet& change,
                   int64_t now_ms);

// "guard" in the sessions list: the counts, the switches and each agent's hook.
base::Json GuardState(const Settings& settings, const Places& places, const std::string& program);

}  // namespace quillmere::agents::guard
