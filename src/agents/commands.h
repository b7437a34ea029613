#pragma once
// The commands users add to their agents (Claude Code's slash commands and
// skills, Codex's prompts and skills, Gemini CLI's TOML commands), read from
// the home folder and the project folder, offered to phones as buttons next
// to the agent in front. Each file's first 4 KiB is read, project sources stay
// inside the project, and each folder's list is cached for a while.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace quillmere::agents {

inline constexpr size_t kMaxCommands = 150;
inline constexpr size_t kDescriptionChars = 160;

struct Command {
  std::string description;  // one line, redacted, at most 160 characters
  std::string kind;         // "command", "skill" or "prompt"
  std::string name;         // what the user types
  std::string scope;        // "user" or "project"
  std::string tool;         // the agent's tool id

  bool operator==(const Command&) const = default;
};

base::Json ToJson(const Command& c);

// Used by one task at a time.
class Commands {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Commands(std::string home, Clock::duration ttl = std::chrono::seconds(15))
      : home_(std::move(home)), ttl_(ttl) {}

  // The commands offered for a tool in a folder, at most 150.
  std::vector<Command> For(std::string_view tool, std::string_view folder, Clock::time_point now = Clock::now());
  void Clear() { cache_.clear(); }

 private:
  struct Entry {
    Clock::time_point at;
    std::vector<Command> list;
  };

  const std::string home_;
  const Clock::duration ttl_;
  std::map<std::string, Entry, std::less<>> cache_;
};

namespace internal {
// The pieces of the readers, for tests.
std::map<std::string, std::string> FrontMatter(std::string_view text);
std::string Describe(std::string_view text);
std::string OneLine(std::string_view text);
std::string TomlString(std::string_view text, std::string_view key);
bool IsName(std::string_view name);
}  // namespace internal

}  // namespace quillmere::agents
