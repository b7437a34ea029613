#pragma once
// The files through which another process (the setup command, a second
// start with -setup) hands the running host a setup code and reads what
// became of it: setup-ready, setup-request and setup-state.json. Every write
// lands by a rename, so a reader never sees half a file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::host::setuphost {

// One state of one request.
struct SetupStatus {
  std::string id{};
  std::string state{};
  std::string why{};
  std::string phone{};
  base::Time until{};
  base::Time at{};
  std::string code{};    // the normalised setup code; not written
  std::string arming{};  // this arming's id, carried in the relay claim; not written

  // "starting" or "armed".
  bool Waiting() const { return state == "starting" || state == "armed"; }
};

struct SetupRequest {
  std::string id{};
  std::string code;
  bool ask = false;
};

inline constexpr size_t kKeptStates = 4;

// 8 secure random bytes as 16 lower-case hex digits.
std::string NewSetupID();

base::Status WriteSetupRequest(const std::filesystem::path& dir, const SetupRequest& request);
// Takes the pending request: moved aside, read and removed. A file that is
// not a request is gone all the same.
std::optional<SetupRequest> TakeSetupRequest(const std::filesystem::path& dir);

// Puts the status first in setup-state.json, replacing an entry of its id,
// keeping at most kKeptStates.
base::Status RecordSetupState(const std::filesystem::path& dir, const SetupStatus& status);
// Empty when the file is missing or damaged.
std::vector<SetupStatus> ReadSetupStates(const std::filesystem::path& dir);

base::Status WriteReady(const std::filesystem::path& dir);
void NotReady(const std::filesystem::path& dir);
bool HostReady(const std::filesystem::path& dir);

}  // namespace quillmere::host::setuphost
