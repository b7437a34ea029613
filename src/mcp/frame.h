#pragma once
// The host's side of every tool call, whatever transport brought it: the
// table from a tool's name to what does it, the one rate limit all clients
// share, and one log line per call.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/result.h"

namespace quillmere::mcp {

// The one function through which every transport runs a tool: the client's
// name as the transport learned it (may be empty), the tool's name and its
// arguments as raw JSON.
using Caller = std::function<Result(const std::string& client, const std::string& tool, std::string_view arguments)>;

// A tool: its raw arguments in, its answer out. A tool never fails any other
// way: every refusal is a Fail result.
using Tool = std::function<Result(std::string_view arguments)>;

// 120 calls in any minute, of which at most 30 send to a phone, for the
// whole host: all clients and all transports share them.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  bool Allow(std::string_view tool, Clock::time_point now);

 private:
  std::mutex mu_;
  std::deque<Clock::time_point> calls_;
  std::deque<Clock::time_point> sent_;
};

// The text up to its first line feed, cut to n code points and "…".
std::string FirstLine(std::string_view text, size_t n);
// A short account of a call's arguments for the log line: " (phone "Pixel", 2 file(s))".
std::string Brief(std::string_view arguments);

// The tool table with the checks in front of it.
class Assistant {
 public:
  struct Options {
    std::function<Limiter::Clock::time_point()> now = [] { return Limiter::Clock::now(); };
  };
  Assistant() : Assistant(Options{}) {}
  explicit Assistant(Options options) : options_(std::move(options)) {}

  // Adds a tool under its exact (case-sensitive) name; before any call.
  void Add(std::string name, Tool tool) { tools_[std::move(name)] = std::move(tool); }
  // Tools answer once the host's part for them is open; until then known tools say "still starting".
  void Started() { started_.store(true); }

  // The Caller every transport is given.
  Result CallTool(const std::string& client, const std::string& name, std::string_view arguments);
  Caller AsCaller() {
    return [this](const std::string& client, const std::string& name, std::string_view arguments) {
      return CallTool(client, name, arguments);
    };
  }

 private:
  Options options_;
  std::map<std::string, Tool, std::less<>> tools_;
  std::atomic<bool> started_{false};
  Limiter limiter_;
};

}  // namespace quillmere::mcp
