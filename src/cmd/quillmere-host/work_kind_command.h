#pragma once
// `work-kind [--watch]`: what the work-kind reporter would tell a phone about
// the app in front, and why: which names of the app were tried against the
// kind lists and which one matched. Once, or at each change until stopped.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/quillmere-host/desktop_shell.h"
#include "cmd/quillmere-host/entry.h"
#include "features/workkind/workkind.h"

namespace quillmere::cmd {

// The front source that remembers the last focus it gave, to explain a payload.
class SeenFront : public apps::FocusSource {
 public:
  SeenFront(std::shared_ptr<apps::FocusSource> front, std::string system, std::string proc_root)
      : front_(std::move(front)), system_(std::move(system)), proc_root_(std::move(proc_root)) {}

  base::Result<apps::Focus> Now() override;
  base::Queue<char>& Changes() override { return front_->Changes(); }

  // "WORK_KIND <payload>  (<why>)" from the last focus.
  std::string Describe(const std::string& payload);

 private:
  const std::shared_ptr<apps::FocusSource> front_;
  const std::string system_, proc_root_;
  std::mutex mu_;
  apps::Focus last_;
};

struct WorkKindSetup {
  std::string system;  // the kind lists' system; empty: this one's
  std::string proc_root;
  // Waits until the watch is to end; absent: an interrupt or terminate signal.
  std::function<void()> wait;
};
int WorkKind(const Invocation& inv, const CommandShell& desktop, const WorkKindSetup& setup);
int WorkKindCommand(const Invocation& inv);

}  // namespace quillmere::cmd
