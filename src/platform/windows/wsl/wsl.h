#pragma once
// The user's WSL distributions as Windows sees them: which are registered,
// which run now (asked of wsl.exe at most every 2 s), the default user's home
// in each through the distribution's file share, and which distribution a
// path belongs to. A distribution's files are read only while it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::wsl {

struct Distro {
  std::string name;
  std::string home;  // through the share; empty while never known
  int version = 1;
  bool running = false;
};

std::vector<Distro> Distros();
std::vector<Distro> Running();
// The distribution whose share holds the path, as the path spells it; empty for none.
std::string DistroOf(std::string_view path);

// The share prefixes, in the order they are tried.
inline constexpr std::string_view kShares[] = {"\\\\wsl.localhost\\", "\\\\wsl$\\"};

// Pure parts, for tests.
std::vector<std::string> Listed(std::string_view output);
std::string PasswdHome(std::string_view data, uint32_t uid);

namespace internal {
struct Registered {
  std::string name;
  uint32_t uid = 0;
  int version = 1;
};
// The platform's registry of distributions (none on Linux).
std::vector<Registered> ReadRegistered();
// wsl.exe's list of running distributions, raw; none on failure.
std::optional<std::string> ListRunning();
}  // namespace internal

}  // namespace quillmere::wsl
