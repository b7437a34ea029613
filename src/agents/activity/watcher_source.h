#pragma once
// What the watcher keeps of one session; shared by the watcher and the
// session detail, which reads it.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agents/activity/watcher.h"

namespace quillmere::agents::activity {

struct Watcher::Source {
  Target t;
  bool claude = false;
  std::string key;
  std::string path;
  base::Time looked{};
  std::unique_ptr<Tail> tail;
  std::unique_ptr<Log> log = std::make_unique<Log>();
  std::unique_ptr<Lines> lines;
  ClaudeLines* claude_lines = nullptr;  // lines, when it is the Claude parser
  std::unique_ptr<PrefixScan> scan;
  Helpers helpers;
  std::vector<std::string> files;
  size_t nfiles = 0;
  std::optional<std::tuple<size_t, size_t, size_t>> merged;
  Place place;
};

}  // namespace quillmere::agents::activity
