/*
 * Both commands check their words first, then work directly on the data folder, so showing the
 * battery setting or the list needs no running host. A change to the battery setting is saved here
 * at once. A cancel is only left as a request, and only after a host has answered, because the
 * host is what carries it out. Failures go to inv.err and normal answers to inv.out.
 */
#include "cmd/quillmere-host/follow_up_commands.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "agents/awake/keeper.h"
#include "agents/resume/local.h"
#include "core/base/clock.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "net/store/store.h"

namespace quillmere::cmd {

namespace {

namespace fs = std::filesystem;

// "Mon Jan 2 15:04" in the computer's local time.
std::string LocalDayAndTime(int64_t unix_ms) {
  using namespace std::chrono;
  // Rounds down on both sides of zero, where plain division would round towards it: 1999 gives 1,
  // and -1 gives -((1 + 999) / 1000) = -1, not 0.
  const int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  const sys_seconds local{std::chrono::seconds(seconds + base::UtcOffsetSeconds(seconds))};
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // c_encoding counts from Sunday as 0, the order of kDays. Months count from 1, so June (6) reads
  // kMonths[5].
  return base::Sprintf("%s %s %d %02d:%02d", kDays[weekday(day).c_encoding()], kMonths[unsigned(ymd.month()) - 1],
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count());
}

}  // namespace

int AwakeCommand(const Invocation& inv) {
  const auto& a = inv.args;
  const bool change = a.size() == 2 && a[0] == "battery" && (a[1] == "on" || a[1] == "off");
  if (!a.empty() && !change) {
    // `awake battery yes` begins with the right word, so it gets the usage without a reason;
    // `awake on` is also told which word is wrong.
    return UsageError(inv, "awake", a[0] == "battery" ? std::string() : NotItsWord(a[0]));
  }
  const fs::path dir = inv.flags.dir;
  if (change) {
    // The folder may not exist yet when the setting is saved. A plain `awake` skips this step and
    // creates nothing.
    if (base::Status st = MakeDataFolder(dir.string()); !st) {
      inv.err << st.error().message() << "\n";
      return kExitFailed;
    }
    if (base::Status st = agents::awake::Save(dir, a[1] == "on"); !st) {
      inv.err << st.error().message() << "\n";
      return kExitFailed;
    }
  }
  // Read back from the folder even after a change, so the answer shows what was saved rather than
  // the word typed.
  inv.out << (agents::awake::Load(dir) ? "While your AI works or waits for you, this computer stays awake, plugged in or on "
                                 "battery.\n"
                               : "While your AI works or waits for you, this computer stays awake when it's plugged "
                                 "in. On battery it may sleep (quillmere-host awake battery on keeps it awake then "
                                 "too).\n");
  return kExitOk;
}

int ContinuesCommand(const Invocation& inv) {
  const auto& a = inv.args;
  if (!a.empty() && !(a.size() == 2 && a[0] == "cancel")) {
    return UsageError(inv, "continues", a[0] == "cancel" ? std::string() : NotItsWord(a[0]));
  }
  const fs::path dir = inv.flags.dir;
  // Two words can only be `cancel <id|all>` here, since the check above turned the rest away.
  if (a.size() == 2) {
    // Asked only of a host that answers: one that holds its lock but hangs would take it at some later time, or never.
    if (base::Status st = store::Store::HostAnswers(dir); !st) {
      inv.err << st.error().message() << "\n";
      return kExitFailed;
    }
    if (base::Status st = agents::resume::AskCancel(dir, a[1]); !st) {
      inv.err << st.error().message() << "\n";
      return kExitFailed;
    }
    inv.out << "Asked. The running host cancels it within 30 seconds, and the phone hears it.\n";
    return kExitOk;
  }
  const std::vector<agents::resume::Entry> waiting = agents::resume::Waiting(dir);
  if (waiting.empty()) {
    inv.out << "No continue is scheduled.\n";
    return kExitOk;
  }
  for (const agents::resume::Entry& e : waiting) {
    // An entry without a folder is named by its session. %q quotes and escapes the text, which
    // keeps quotes inside it readable.
    inv.out << base::Sprintf("%s  %s · %s: types %q at %s\n", e.id, e.tool_name, e.dir.empty() ? e.session : e.dir,
                             e.text, LocalDayAndTime(e.due));
  }
  inv.out << "While one waits, this computer stays awake for it when it's plugged in (on battery only with "
             "quillmere-host awake battery on, an hour at most).\n";
  return kExitOk;
}

}  // namespace quillmere::cmd
