#pragma once
// Claude Code sessions inside WSL distributions: read from the status files
// in the distribution's user home and its process folder, both through the
// distribution's file share, since the Windows process table cannot see them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/process.h"
#include "agents/sessions/session.h"

namespace quillmere::wsl {
struct Distro;
}

namespace quillmere::agents::sessions {

// One running distribution as the sessions see it, its paths through the share.
struct Distro {
  std::string name;
  std::string root;
  std::string home;
  bool operator==(const Distro&) const = default;
};

// Whether the process table shows WSL at work ("wsl" or "wslhost").
bool WslInUse(const Table& table);
// The distribution's root inside its home's share path; empty when unknown.
std::string WslRoot(const std::string& name, const std::string& home, bool running);
// The sessions of one distribution; number is the engine's for it (from 1).
std::vector<Found> WSLSessions(const std::string& name, const std::string& root, const std::string& home, int number,
                               double hz);

// The running distributions, asked of WSL at most every 10 s and only while
// WSL processes exist.
class WslSource {
 public:
  using Running = std::function<std::vector<wsl::Distro>()>;
  explicit WslSource(Running running) : running_(std::move(running)) {}
  std::vector<Distro> operator()(const Table& table, Time now);

 private:
  Running running_;
  std::optional<Time> refreshed_;
  std::vector<Distro> list_;
};

}  // namespace quillmere::agents::sessions
