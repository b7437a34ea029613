/*
 * Shows the payload a phone would get for the app in front, with the reason for it. SeenFront sits
 * between the desktop's focus source and whoever reads it, and keeps the last focus, which
 * Describe then matches again to explain a payload. The one-shot form asks once and prints; the
 * watch form hands the same SeenFront to a real service and prints each payload it sends through
 * KindPrinter.
 */
#include "cmd/quillmere-host/work_kind_command.h"

#include <ctime>
#include <ostream>

#include "cmd/quillmere-host/agent_context_command.h"
#include "cmd/quillmere-host/commands.h"
#include "core/base/clock.h"

namespace quillmere::cmd {

namespace {

// Prints each payload the service sends, with the time of day and why.
class KindPrinter : public workkind::Client {
 public:
  KindPrinter(std::shared_ptr<SeenFront> seen, std::ostream& out) : seen_(std::move(seen)), out_(out) {}
  base::Status SendWorkKind(std::span<const uint8_t> payload) override {
    const std::tm local = base::LocalTime(std::time(nullptr));
    // The time takes 8 characters and a terminator, so 16 is ample.
    char clock[16] = {};
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string line = base::Sprintf("%s %s\n", clock, seen_->Describe(std::string(payload.begin(), payload.end())));
    // Held only to write, so that lines don't mix. Describe has already taken and released its own
    // lock, so the two are never held together.
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
    return base::Ok();
  }

 private:
  const std::shared_ptr<SeenFront> seen_;
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace

base::Result<apps::Focus> SeenFront::Now() {
  auto f = front_->Now();
  // A failed read leaves the last good focus in place, and the lock is not held while the desktop
  // is asked.
  if (f) {
    std::lock_guard lock(mu_);
    last_ = *f;
  }
  return f;
}

std::string SeenFront::Describe(const std::string& payload) {
  apps::Focus focus;
  {
    // Copies the focus out, so that matching it below doesn't hold up a call to Now on another
    // task.
    std::lock_guard lock(mu_);
    focus = last_;
  }
  const workkind::Fronted f = workkind::Front(focus, system_, proc_root_);
  std::string tried = "tried ";
  for (size_t i = 0; i < f.candidates.size(); ++i) tried += (i > 0 ? ", " : "") + base::Quote(f.candidates[i]);
  std::string why;
  // The overview is tested first, because a focus with an overview may have no window and would
  // otherwise read as nothing in front.
  if (focus.overview) {
    why = "an overview is open (the Start menu, Search or Task View; GNOME's Activities)";
  } else if (!focus.window) {
    why = "nothing in front";
  } else if (f.candidates.empty()) {
    // Without candidates there is no list of tried names to print, so this case must come before
    // the next.
    why = "an app known by nothing (no id, no program)";
  } else if (f.index < 0 || size_t(f.index) >= f.candidates.size()) {
    // An index outside the candidates means no list matched; the test also guards the lookup in
    // the last branch.
    why = "in none of the lists; " + tried;
  } else {
    why = base::Sprintf("matched %s; %s", base::Quote(f.candidates[size_t(f.index)]), tried);
  }
  return base::Sprintf("WORK_KIND %s  (%s)", payload, why);
}

int WorkKind(const Invocation& inv, const CommandShell& desktop, const WorkKindSetup& given) {
  bool watch = false;
  for (const auto& a : inv.args) {
    if (a != "--watch" && a != "-watch") {
      return UsageError(inv, "work-kind", NotItsWord(a));
    }
    watch = true;
  }
  WorkKindSetup setup = given;
  if (setup.system.empty()) setup.system = platform::OsName();
  auto seen = std::make_shared<SeenFront>(desktop.front, setup.system, setup.proc_root);
  if (!watch) {
    // Must run before Describe, which explains the focus this call stored.
    auto front = seen->Now();
    if (!front) {
      inv.err << ShellSilent(front.error(), inv.flags.dir);
      return kExitFailed;
    }
    const workkind::Fronted f = workkind::Front(*front, setup.system, setup.proc_root);
    inv.out << seen->Describe(workkind::Encode(f.kind, f.app, 2)) << "\n";
    return kExitOk;
  }
  inv.out << "WORK_KIND as a phone that asks gets it (at once, then at each change; Ctrl-C ends):\n";
  inv.out.flush();
  if (!setup.wait) platform::PrepareSignals();  // before the service's tasks start, so the wait takes the signals
  {
    // The block destroys the service before the command returns, since the printer writes to a
    // stream that belongs to the caller.
    workkind::Service service(seen, {.system = setup.system, .proc_root = setup.proc_root, .every = {}, .gap = {},
                                     .settle = {}});
    auto printer = std::make_shared<KindPrinter>(seen, inv.out);
    service.Want(printer, 2);
    if (setup.wait) {
      setup.wait();
    } else {
      platform::WaitForStop();
    }
  }
  return kExitOk;
}

int WorkKindCommand(const Invocation& inv) {
  const std::string system = platform::OsName();
  // As the host reads them: a window's program is found by its process on Linux.
  return WorkKind(inv, platform::DesktopShell(), {.system = system, .proc_root = system == "linux" ? "/proc" : "",
                                                   .wait = nullptr});
}

}  // namespace quillmere::cmd
