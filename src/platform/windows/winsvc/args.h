#pragma once
// The words of the service's child processes: the handle arguments a parent
// appends ("--name=value", the handle's number in decimal) and reads back,
// and the usual Windows quoting that joins words into one command line.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmere::winsvc {

// "this is started by the Quillmere service, not by hand".
inline constexpr std::string_view kNotByHand = "this is started by the Quillmere service, not by hand";
// "the worker is started by the Quillmere service's host, not by hand".
inline constexpr std::string_view kWorkerNotByHand = "the worker is started by the Quillmere service's host, not by hand";

struct StartedArgs {
  std::vector<std::string> words;            // the ordinary words, in order
  std::map<std::string, uint64_t> handles;   // name to handle value
  uint64_t Handle(const std::string& name) const {
    auto it = handles.find(name);
    return it == handles.end() ? 0 : it->second;
  }
};

// Splits the words after the role into ordinary words and handle arguments;
// fails when "parent" or "stop" is missing or zero.
base::Result<StartedArgs> Started(std::span<const std::string> words);
// The worker's pipe ends must both be given.
base::Status HasWorkerPipes(const StartedArgs& args);

}  // namespace quillmere::winsvc
