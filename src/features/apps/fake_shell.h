/*
 * Stands in for a desktop shell with plain public fields: a test fills them, the service reads
 * them through the Shell calls, and the acts it asks for land in a list the test can compare. The
 * calls that read lists or record acts hold mu_. A test that alters a field while a service runs
 * takes mu_ too, then pokes the queue with Changed so that the new state is read.
 */
#pragma once
// For tests: a desktop shell whose apps and windows the test sets, and which
// notes the actions asked of it.

#include <mutex>

#include "features/apps/service.h"

namespace quillmere::apps {

class FakeShell : public Shell {
 public:
  struct Action {
    std::string op, id;
    int64_t n = 0;
    std::string title;
    uint64_t window = 0;
    bool operator==(const Action&) const = default;
  };

  bool Available() override { return available; }
  base::Queue<char>& Changes() override { return changes_; }
  bool available = true;
  base::Result<std::vector<InstalledApp>> Installed() override {
    std::lock_guard lock(mu_);
    ++installed_calls;
    if (installed_failure) return base::Fail(*installed_failure);
    return installed;
  }
  base::Result<std::vector<RunningApp>> Running() override {
    std::lock_guard lock(mu_);
    return running;
  }
  base::Result<Windows> ListWindows() override {
    std::lock_guard lock(mu_);
    return windows;
  }
  Result AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) override {
    std::lock_guard lock(mu_);
    // A listing, not an act: it is answered from app_windows and left out of actions. An app
    // without an entry still succeeds, with no windows.
    if (op == "windows") {
      const auto it = app_windows.find(id);
      return {true, "", it == app_windows.end() ? std::vector<AppWindow>{} : it->second, ""};
    }
    actions.push_back({op, id, n, title, 0});
    return answer;
  }
  Result WindowAction(const std::string& op, uint64_t id) override {
    std::lock_guard lock(mu_);
    // The window's id goes in the last field and the app id stays empty: closing 42 is noted as
    // {"close", "", 0, "", 42}.
    actions.push_back({op, "", 0, "", id});
    return window_answer;
  }
  bool IconSource() const override { return icon_source; }
  std::vector<base::Bytes> IconPNGs(const std::vector<std::string>& ids, const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    ++icon_calls;
    std::vector<base::Bytes> out;
    for (const auto& id : ids) {
      const auto it = pictures.find(id);
      // An unknown id gets empty bytes rather than being skipped, so the results match ids by
      // position.
      out.push_back(it == pictures.end() ? base::Bytes{} : it->second);
    }
    return out;
  }

  // Says the apps or windows changed.
  void Changed() { changes_.Push(0); }
  std::vector<Action> Actions() {
    std::lock_guard lock(mu_);
    return actions;
  }

  std::mutex mu_;
  std::vector<InstalledApp> installed;
  std::optional<base::Error> installed_failure;
  std::vector<RunningApp> running;
  Windows windows;
  std::map<std::string, std::vector<AppWindow>> app_windows;
  std::map<std::string, base::Bytes> pictures;
  Result answer{true, "", {}, ""};
  Result window_answer{true, "", {}, ""};
  bool icon_source = true;
  int installed_calls = 0;
  int icon_calls = 0;
  std::vector<Action> actions;

 private:
  base::Queue<char> changes_{1};
};

}  // namespace quillmere::apps
