#pragma once
// The guard's judgement of one tool call an AI coding agent is about to make:
// clearly safe (no result), or the findings that make it worth asking about,
// the most serious first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/guard/env.h"

namespace quillmere::agents::guard {

struct Finding {
  std::string risk;  // one of the risk kinds, in RiskRank order
  std::string what;  // shown to the user: a program, a path, a host, a tool
  std::string path;  // for a deletion: the absolute path it would delete

  bool operator==(const Finding&) const = default;
};

struct Result {
  Finding top;
  int more = 0;               // the number of other distinct findings
  std::vector<Finding> all;   // every distinct finding, in the order found
};

// 0 for "delete" ... 20 for "sudo"; 21 for a name outside the list.
int RiskRank(std::string_view risk);

// No result means the step is clearly safe. Tool names compare exactly.
std::optional<Result> Classify(std::string_view tool, std::string_view input, const Env& env);

// How many files deleting a folder would remove, within about 300 ms and
// 100,000 files (at_least marks a partial count).
struct FileCount {
  bool folder = false;
  int64_t files = 0;
  bool at_least = false;
};
FileCount Count(const std::string& path);

}  // namespace quillmere::agents::guard
