// `setup`: hands a phone's setup code to the host running in the same data
// folder and follows what the host records of it until the phone has
// linked or the attempt is over.

#include <iostream>
#include <ostream>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/service_command.h"
#include "core/base/clock.h"
#include "core/base/flags.h"
#include "core/base/unicode.h"
#include "core/shown/shown.h"
#include "host/setuphost/handoff.h"
#include "net/setupcode/code.h"

namespace quillmere::cmd {

namespace {

constexpr const char* kNotRunning = "Quillmere isn't running here: start it first (quillmere-host run).";
constexpr const char* kPairInstead = "Run quillmere-host pair and scan its code with your phone instead.";

std::string HourMinute(base::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto local = secs + std::chrono::seconds(base::UtcOffsetSeconds(secs.time_since_epoch().count()));
  const std::chrono::hh_mm_ss hms(local - std::chrono::floor<std::chrono::days>(local));
  return base::Sprintf("%02d:%02d", hms.hours().count(), hms.minutes().count());
}

// A line typed on the terminal, trimmed; nothing without a terminal.
std::optional<std::string> TerminalLine(const Invocation& inv, const std::string& prompt) {
  if (!platform::StdinIsTerminal()) return std::nullopt;
  inv.err << prompt << std::flush;
  std::string line;
  std::getline(inv.in, line);
  return std::string(base::TrimSpace(line));
}

// The failures before the hand-off: standard error and status 1.
int Fail(const Invocation& inv, const std::string& text) {
  inv.err << text << "\n";
  return kExitFailed;
}

base::Time WallNow() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

int WaitForSetup(const std::filesystem::path& dir, const std::string& code, std::ostream& out, const SetupWaits& w) {
  const std::string id = host::setuphost::NewSetupID();
  if (base::Status s = host::setuphost::WriteSetupRequest(dir, {id, code, false}); !s) {
    out << base::Sprintf("Couldn't hand Quillmere the code (%v).\n%s\n", s.error(), kPairInstead);
    return kExitFailed;
  }
  const auto written = base::Clock::now();
  std::optional<base::Clock::time_point> ready_seen;
  bool told_waiting = false;
  while (std::filesystem::exists(dir / "setup-request")) {
    const auto now = base::Clock::now();
    if (!ready_seen && host::setuphost::HostReady(dir)) ready_seen = now;
    if (!ready_seen && now - written > w.starting && !told_waiting) {
      out << "Waiting for Quillmere to start\u2026\n" << std::flush;
      told_waiting = true;
    }
    if ((ready_seen && now - *ready_seen > w.untaken) || (!ready_seen && now - written > w.no_host)) {
      std::error_code ignored;
      std::filesystem::remove(dir / "setup-request", ignored);
      out << kNotRunning << "\n";
      return kExitFailed;
    }
    w.pause(w.poll);
  }

  // Deadlines of the following part are on the wall clock: "until" is one.
  base::Time deadline = WallNow() + w.unanswered;
  std::string last;
  for (;;) {
    for (const auto& s : host::setuphost::ReadSetupStates(dir)) {
      if (s.id != id) continue;
      if (s.state == "armed") {
        if (last != "armed") {
          out << base::Sprintf("Waiting for your phone\u2026 (the code %s works once, until %s)\n",
                               setupcode::Shown(code), HourMinute(s.until))
              << std::flush;
        }
        deadline = s.until + w.after_until;
      } else if (s.state == "paired") {
        if (last != "paired") deadline = WallNow() + w.after_paired;
      } else if (s.state == "linked") {
        out << base::Sprintf("Linked to %s.\n", shown::Line(s.phone, 64));
        return kExitOk;
      } else if (s.state != "starting") {
        if (const std::string why = shown::Line(s.why, 4096); !why.empty()) out << why << "\n";
        out << kPairInstead << "\n";
        return kExitFailed;
      }
      last = s.state;
      break;
    }
    if (WallNow() > deadline) {
      if (last == "paired") {
        out << "Linked to your phone.\n";
        return kExitOk;
      }
      out << base::Sprintf("Quillmere didn't say whether your phone linked.\n%s\n", kPairInstead);
      return kExitFailed;
    }
    w.pause(w.poll);
  }
}

int Setup(const Invocation& inv, store::Store& store) {
  base::FlagSet fs;
  bool yes = false;
  fs.Bool("yes", &yes, false, "add this phone without asking when another is paired already");
  auto rest = fs.Parse(inv.args);
  if (!rest) return UsageError(inv, "setup", rest.error().message());
  if (rest->size() > 1) return UsageError(inv, "setup", NotItsWord((*rest)[1]));
  if (const std::string elsewhere = SetupElsewhere(inv.dir_given); !elsewhere.empty()) return Fail(inv, elsewhere);
  std::string typed;
  if (!rest->empty()) {
    typed = rest->front();
  } else if (const char* env = std::getenv("QUILLMERE_SETUP"); env && !base::TrimSpace(env).empty()) {
    typed = std::string(base::TrimSpace(env));
  } else if (auto line = TerminalLine(inv, "Code from your phone: "); line && !line->empty()) {
    typed = *line;
  } else {
    return Fail(inv, "No code to link with: run quillmere-host setup <code>, with the code your phone shows.");
  }
  auto code = setupcode::Parse(typed);
  if (!code) {
    return Fail(inv, code.error().Is(setupcode::ErrTypo())
                         ? "That code has a typo: check it on your phone."
                         : "That isn't a code from your phone: it's 10 characters, like ABCDE-FGHJK.");
  }
  if (!store.Running()) return Fail(inv, kNotRunning);
  const auto devices = store.Devices();
  const bool phone_paired =
      std::any_of(devices.begin(), devices.end(), [](const store::Device& d) { return d.kind.empty(); });
  if (phone_paired && !yes) {
    auto answer = TerminalLine(inv, "A phone is already paired with this PC. Add another? [y/N] ");
    if (!answer) {
      return Fail(inv, "A phone is already paired with this PC: to add another, run this in a terminal (or add --yes).");
    }
    if (base::ToLower(*answer).rfind('y', 0) != 0) {
      inv.out << "Nothing changed.\n";
      return kExitOk;
    }
  }
  return WaitForSetup(inv.flags.dir, code->text, inv.out, SetupWaits{});
}

}  // namespace quillmere::cmd
