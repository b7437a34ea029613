#pragma once
// Gets fresh usage numbers by running the agents' own programs: decides which
// signed-in folder is due and when, asks one folder at a time on its own task,
// checks the account did not change during the ask, and hands the numbers to
// the store, whose ask state tells phones what asking can do and whether it is
// under way.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/limits/folders.h"
#include "agents/limits/store.h"
#include "core/base/context.h"
#include "core/base/service.h"

namespace quillmere::agents::limits {

struct AskResult {
  std::string tool, folder, program;
  bool answered = false;
  base::Status err;
};

struct AskerTimes {
  std::chrono::milliseconds looks{5000}, claude_in{30000}, codex_in{20000};
  std::chrono::milliseconds retry_gap{100};  // between reads of a busy account file
};

class Asker {
 public:
  Asker(Store& store, std::string home, Getenv getenv);
  ~Asker();

  std::string version;
  std::filesystem::path scratch_dir;  // empty: a temporary folder made once
  std::function<Folders()> folders;
  std::function<void()> look, settle;
  std::function<int64_t()> clock;  // Unix ms
  AskerTimes times;

  void Start();
  void Stop();
  void Watchers(int n);
  void Refresh() { Wake(true); }
  void Wake() { Wake(false); }
  void Changed(const std::string& folder);
  std::vector<AskResult> AskAll(const base::Context& ctx);
  std::string Program(const std::string& tool);
  // For tests: when the folder is due (0 when not).
  int64_t DueOf(const std::string& folder);

 private:
  struct Folder {
    std::string tool;
    int64_t last = 0, due = 0;
    bool changed = false, seen = false;
    std::string account;
  };
  struct Job {
    std::string tool, folder, bin;
  };
  void Wake(bool force);
  // On the strand: a round now, or right after the one under way.
  void Go();
  // On the strand: the next round, now when one was asked for meanwhile.
  void Next();
  void Plan(bool force);
  void FindLocked(int64_t now);
  bool On();
  void Round();
  std::pair<bool, base::Status> Ask(const base::Context& ctx, const Job& job);
  void Asked(const Job& job, bool answered, const base::Status& failure);
  base::Result<std::string> Scratch();
  int64_t Now() const { return clock(); }

  Store& st_;
  std::string home_;
  Getenv getenv_;
  std::mutex mu_;
  std::map<std::string, Folder> folders_;
  int watchers_ = 0;
  std::map<std::string, std::string> programs_;
  std::optional<int64_t> found_at_;
  std::map<std::string, bool> failed_;
  bool running_ = false;
  std::string temporary_;
  // Strand state: rounds run as the service's blocking work, one at a time.
  bool started_ = false, kicked_ = false, in_round_ = false;
  base::Service service_;
  base::Timer looks_{service_};
};

}  // namespace quillmere::agents::limits
