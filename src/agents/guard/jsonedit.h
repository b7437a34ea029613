#pragma once
// Edits of the agents' settings files that keep the file's own layout: the
// text is changed in place around the guard's entry, never decoded and written
// anew, and each edit is proved by decoding the result and comparing it with
// what the edit meant to make.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::agents::guard {

inline constexpr std::string_view kMarker = " # quillmere-guard";
// Settings files nested deeper than this are refused rather than scanned.
inline constexpr int kMaxJsonDepth = 64;

const base::Error& ErrNotPlainJson();    // "isn't plain JSON"
const base::Error& ErrNotSafe();         // "couldn't be changed safely"

bool IsOurs(std::string_view command);

struct HookEntry {
  std::string type = "command";
  std::string command;
  int64_t timeout = 0;
};

struct Edited {
  std::string text;
  std::string created;  // withGroup: "hooks", "PreToolUse" or "group"
  bool changed = false;
};

// Adds a hook group holding hooks as the first element of hooks.PreToolUse.
base::Result<Edited> WithGroup(std::string_view text, std::string_view matcher, const std::vector<HookEntry>& hooks);
// Takes every guard entry out; created undoes what installing added.
base::Result<Edited> WithoutOurs(std::string_view text, std::string_view created);
// Puts command into every guard entry that runs another one.
base::Result<Edited> WithCommand(std::string_view text, std::string_view command);
// The commands of all guard entries of a decoded settings value, in file order.
std::vector<std::string> OurCommands(const base::Json& value);

}  // namespace quillmere::agents::guard
