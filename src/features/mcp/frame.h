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

#include "core/base/format.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "features/mcp/result.h"

namespace quillmere::mcp {

// How a call is answered: exactly once, maybe before the call returns, maybe
// later from another thread. It must not block.
using Answer = std::function<void(Result)>;

// The one function through which every transport runs a tool: the client's
// name as the transport learned it (may be empty), the tool's name and its
// arguments as raw JSON. The transport writes the answer when it comes, so no
// thread waits for a tool that waits for a phone.
using Caller = std::function<void(const std::string& client, const std::string& tool, std::string_view arguments,
                                  Answer answer)>;

// A tool: its raw arguments in, its answer given once. A tool never fails any
// other way: every refusal is a Fail result.
using Tool = std::function<void(std::string_view arguments, Answer answer)>;

// A tool that has its answer before it returns.
inline Tool AtOnce(std::function<Result(std::string_view arguments)> tool) {
  return [tool = std::move(tool)](std::string_view arguments, Answer answer) { answer(tool(arguments)); };
}

// Where a tool runs: on the caller's thread (a transport's loop) when it
// never blocks, else on a worker of its own.
enum class Runs { kInline, kOnWorker };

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
  explicit Assistant(Options options) : options_(std::move(options)), strand_(base::Loop::Shared().NewStrand()) {}
  // Stops the timers and waits for the tools still running on workers.
  ~Assistant();

  // Adds a tool under its exact (case-sensitive) name; before any call. A
  // tool that may block (files, the desktop, a wait) runs on a worker.
  void Add(std::string name, Tool tool, Runs runs = Runs::kOnWorker) {
    tools_[std::move(name)] = {std::move(tool), runs};
  }
  // Tools answer once the host's part for them is open; until then known tools say "still starting".
  void Started() { started_.store(true); }

  // Runs fn on a worker once d has passed, without a thread waiting meanwhile;
  // dropped when the assistant goes first.
  void Later(base::Duration d, std::function<void()> fn);

  // The tools running on workers now.
  size_t Working() const { return workers_.Running(); }

  // The Caller every transport is given.
  void CallTool(const std::string& client, const std::string& name, std::string_view arguments, Answer answer);
  Caller AsCaller() {
    return [this](const std::string& client, const std::string& name, std::string_view arguments, Answer answer) {
      CallTool(client, name, arguments, std::move(answer));
    };
  }

 private:
  struct Entry {
    Tool tool;
    Runs runs = Runs::kOnWorker;
  };
  Options options_;
  std::map<std::string, Entry, std::less<>> tools_;
  base::Loop::Strand strand_;
  base::Lifetime life_;
  base::TaskGroup workers_;
  std::atomic<bool> started_{false};
  Limiter limiter_;
};

}  // namespace quillmere::mcp
