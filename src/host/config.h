#pragma once
// The host's settings, given at start and copied into the host whole.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillmere::host {

struct Config {
  std::string name;     // how phones list this computer
  std::string model;    // the computer's model name
  std::string version;  // the program's version text
  int64_t build = 0;
  // The relay bases, tried in turn; empty when the relay is off.
  std::vector<std::string> relay;
  int threads = 2;          // encoder threads
  std::string os;           // the system's word; empty reads as "linux"
  std::string desktop;      // the desktop kind; empty reads as "gnome" on Linux
  std::string os_version;   // empty: read from the system on Linux
  std::map<uint8_t, std::vector<uint32_t>> actions;  // ACTION byte to chord; empty: the default table
  bool worker = false;      // the signed-in user's worker of the service
  bool own_dir = false;     // the data folder was given with -dir
  // Receives a link's performance report.
  std::function<void(const std::map<std::string, double>&, const std::map<std::string, std::string>&)> perf;
  // Told when a link tried an armed setup code (code, accepted, device id as hex).
  std::function<void(const std::string&, bool, const std::string&)> setup_tried;
  bool setup_from_here = false;

  // The system's word, "linux" when none is set.
  std::string Os() const { return os.empty() ? "linux" : os; }
  // The configured version, else on Linux the release file's.
  std::string OsVersion() const;
};

}  // namespace quillmere::host
