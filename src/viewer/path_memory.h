#pragma once
// Remembers, per host and per network, the direct paths that went badly, so
// that the viewer does not try again at once: a growing block (10 minutes,
// 1 hour, then 24 hours), forgotten a day after the last failure. Kept in
// viewer.json's "badPaths" so it survives a restart.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::viewer {

struct BadPath {
  int64_t strikes = 0;
  base::Time until{};
  base::Time last{};

  base::Json ToJson() const;
  static base::Result<BadPath> FromJson(const base::Json& j);
  bool operator==(const BadPath&) const = default;
};

using BadPaths = std::map<std::string, BadPath>;

// 32 hex digits of SHA-256(host id "\n" network).
std::string PathKey(std::string_view host_id, std::string_view network);
// The network this viewer is on, from the direct-path description it
// gathered: its public (srflx) addresses, else its local ones, sorted and
// joined by ","; empty for a description that cannot be read.
std::string NetworkOf(std::string_view description);

class PathMemory {
 public:
  using Now = std::function<base::Time()>;
  using Save = std::function<void(const BadPaths&)>;
  PathMemory(Now now, BadPaths stored, Save save);

  // The rest of the key's block, while it lasts.
  std::optional<base::Duration> Blocked(const std::string& key);
  // Records a failure; gives the block it set.
  base::Duration Failed(const std::string& key);
  // The path served well: the key's strikes go.
  void Lasted(const std::string& key);

  BadPaths Entries() const;

 private:
  void ForgetOldLocked(base::Time now);
  void SaveLocked();

  const Now now_;
  const Save save_;
  mutable std::mutex mu_;
  BadPaths entries_;
};

// The same on a memory that may be absent (a link without a store): never
// blocked, a zero block, nothing to clear.
std::optional<base::Duration> Blocked(PathMemory* m, const std::string& key);
base::Duration Failed(PathMemory* m, const std::string& key);
void Lasted(PathMemory* m, const std::string& key);

}  // namespace quillmere::viewer
