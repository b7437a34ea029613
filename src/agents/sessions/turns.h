#pragma once
// Past turn lengths per tool and folder (agent-turns.json), and the
// long-turn alert of a turn that lasts far longer than usual.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/session.h"

namespace quillmere::agents::sessions {

// "n" and the first 16 hex digits of the text's SHA-256.
std::string AlertID(std::string_view text);
std::string TurnKey(std::string_view tool, std::string_view folder);

class Turns {
 public:
  explicit Turns(std::filesystem::path path) : path_(std::move(path)) {}
  void Add(const std::string& tool, const std::string& folder, Duration length);
  std::optional<double> Median(const std::string& tool, const std::string& folder);

 private:
  void Load();
  std::filesystem::path path_;
  std::map<std::string, std::vector<int64_t>> m_;
  bool loaded_ = false;
};

// The long-turn alert of a session whose turn began at start, if it is due.
std::optional<Alert> LongAlert(Turns& turns, const Found& f, Time start, Time now);

}  // namespace quillmere::agents::sessions
