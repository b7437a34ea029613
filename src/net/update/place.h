#pragma once
// When and how a new build takes the place of the program: the program files
// beside the running one that get it, each downloaded, checked and started
// once before any is swapped in; the automatic task that asks the server
// every 6 hours (backing off after failures) and starts the program again
// once a new build is in place and nobody uses the host.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "net/update/client.h"
#include "net/update/files.h"

namespace quillmere::update {

// The program files, in the order they are placed, with their manifest keys.
struct ProgramFile {
  const char* key;
  const char* name;
};
inline constexpr ProgramFile kProgramFiles[] = {{"amd64-cli", "quillmere-host.exe"}, {"amd64", "Quillmere.exe"}};

// The identity of each program file found at start, by its path.
using Programs = std::map<fs::path, Identity>;
Programs ProgramsNow(const fs::path& running);
// PutBack of each; the failures one a line, "<name>: <why>".
base::Status PutBackUpdate(const Programs& programs);

// Places the manifest's build beside the running program (chosen: the key of
// the file Check chose). Nothing is swapped before every file of the update
// was downloaded, checked and started once; a failed swap undoes the earlier
// ones; the downloads never stay behind. `starts` is Starts but in tests.
base::Status PlaceUpdate(const Client& client, const Manifest& manifest, const fs::path& running,
                         const std::function<base::Status(const fs::path&, int64_t)>& starts = Starts);

// One automatic attempt: a newer build is placed; none is logged, and then
// `newest` (when given) has the manifest of the build that runs.
base::Status Install(const Client& client, const Key& key, int64_t build, const fs::path& running,
                     const std::function<base::Status(const Manifest&)>& newest = {});

// The wait after `failures` failed attempts in a row (0 for the first):
// 30 min doubling to at most 6 h.
base::Duration Backoff(int failures);

// The automatic task's state between ticks; Tick is driven by Run every
// `every` (or by a test with its own times).
class AutoUpdate {
 public:
  struct Config {
    fs::path dir;     // the data folder, for the switch
    fs::path running; // the running program's file
    int64_t build = 0;
    std::function<base::Status()> attempt;                  // Install
    std::function<bool()> in_use;                            // the host's InUse
    std::function<void()> close_host;
    std::function<base::Status(const fs::path&)> restart;   // returns only on failure
    std::function<base::Status()> put_back;                  // may be null
    std::function<void(const base::Error&)> stop;            // "update: starting again: %v" and exit 1
    base::Duration every = std::chrono::seconds(30);
    base::Duration first = std::chrono::minutes(1);
    base::Duration period = std::chrono::hours(6);
  };
  AutoUpdate(Config config, base::Clock::time_point now);
  void Tick(base::Clock::time_point now);
  // Ticks every `every` until ctx ends.
  void Run(const base::Context& ctx);

  base::Clock::time_point due() const { return due_; }
  int failures() const { return failures_; }

 private:
  void Examine();

  Config c_;
  std::optional<Identity> start_;
  base::Clock::time_point due_;
  int failures_ = 0;
};

}  // namespace quillmere::update
