// Armed setup codes: a phone's code that gets the pairing window and exactly one attempt.

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "net/store/file_system.h"
#include "net/store/store.h"

namespace quillmere::store {

namespace {

bool IsSetupCode(std::string_view code) { return IsAlphabetCode(code, 10); }

}  // namespace

base::Result<base::Time> Store::ArmSetup(std::string_view code) { return ArmSetupUntil(code, base::Time{}); }

// The code's shape is checked before the lock is taken, so a malformed code leaves whatever is
// armed as it was.
base::Result<base::Time> Store::ArmSetupUntil(std::string_view code, base::Time end) {
  if (!IsSetupCode(code)) return base::Failf("%q isn't a setup code", code);
  std::lock_guard lock(mu_);
  return ArmSetupLocked(code, end);
}

base::Result<base::Time> Store::ArmSetupLocked(std::string_view code, base::Time end) {
  if (!kept_.empty()) {
    return base::Fail("this computer keeps one pairing code for good (-review-code): it takes no setup codes");
  }
  const base::Time now = now_();
  // An end two hours off is cut to kLongestSetup; an end equal to now leaves zero and is refused
  // below, before anything has changed.
  base::Duration armed = end == base::Time{} ? kDefaultSetup : std::min(end - now, kLongestSetup);
  if (armed <= base::Duration::zero()) return base::Fail("the setup code's time is up");

  const Window w = PairingLocked();
  // The window must not shrink for the code's sake: with 23 hours left and a code armed for 30
  // minutes, it is reopened for 23 hours and so keeps its end.
  base::Duration length = armed;
  if (w.open && w.end - now > armed) length = w.end - now;
  auto opened = OpenWindow(dir_, length, now, opened_seen_);
  if (!opened) return base::Fail(opened.error());
  FreshOpeningLocked(*opened);

  setup_ = std::string(code);
  setup_until_ = now + armed;
  // Ties the code to this opening: ExtendSetup stretches the window only while opened_seen_ still
  // equals it.
  setup_opened_ = *opened;
  setup_taken_ = false;
  if (base::Status s = WriteSetupLocked(); !s) {
    // Armed all the same; only a restart cannot resume it.
    base::Logf("store: keeping the setup code: %v", s.error());
  }
  return setup_until_;
}

base::Status Store::WriteSetupLocked() {
  base::Json j = base::Json::object();
  j["code"] = setup_;
  j["until"] = internal::FileTime(setup_until_);
  return base::WriteFileAtomic(SetupPath(), base::WriteJson(j, base::kJsonStandard));
}

// The new end is capped from now and replaces the old one, so it can also shorten the code's time;
// the window is not shortened with it.
std::optional<base::Time> Store::ExtendSetup(std::string_view code, base::Time end) {
  std::lock_guard lock(mu_);
  const Window w = PairingLocked();
  ExpireSetupLocked();
  if (setup_.empty() || setup_ != code || setup_taken_) return std::nullopt;
  const base::Time now = now_();
  const base::Time until = std::min(end, now + kLongestSetup);
  if (until <= now) {
    EndSetupLocked(true);
    return std::nullopt;
  }
  setup_until_ = until;
  if (w.end < until && opened_seen_ == setup_opened_) {
    // Longer, but the same opening: the time goes back to the opening's, so
    // that no process takes it for a new one.
    const int64_t ns = (until - setup_opened_).count();
    // Rounded up so that the window doesn't close before the code ends: 90.2 seconds become 91.
    const int64_t seconds = (ns + 999999999) / 1000000000;
    if (base::WriteFileAtomic(OpenPath(), base::Sprintf("%d\n", seconds))) {
      if (base::Status s = internal::SetFileTimes(OpenPath(), setup_opened_); !s) {
        base::Logf("store: keeping the pairing window's opening time: %v", s.error());
      }
    }
  }
  if (base::Status s = WriteSetupLocked(); !s) base::Logf("store: keeping the setup code: %v", s.error());
  return until;
}

bool Store::DisarmSetup(std::string_view code) {
  std::lock_guard lock(mu_);
  // Called for its effect: an opening made by another process ends the setup code and leaves the
  // code on offer alone. If the time were up as well, expiring first would replace that code.
  PairingLocked();
  ExpireSetupLocked();
  if (setup_.empty() || (!code.empty() && code != setup_)) return false;
  EndSetupLocked(true);
  return true;
}

ArmedSetup Store::SetupArmed() {
  std::lock_guard lock(mu_);
  PairingLocked();
  ExpireSetupLocked();
  return {.code = setup_, .until = setup_until_};
}

std::optional<ArmedSetup> Store::KeptSetup() {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(SetupPath());
  if (!text) return std::nullopt;
  if (setup_.empty()) {
    // The caller arms the code again, which writes the file anew.
    std::error_code ignored;
    // Removed before it is parsed, so a broken file goes too and a second call finds nothing. With
    // a code armed here, the file is that code's and stays.
    std::filesystem::remove(SetupPath(), ignored);
  }
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const auto code = base::FindText(*j, "code");
  const auto until = base::FindText(*j, "until");
  if (!code || !until) return std::nullopt;
  ArmedSetup kept{.code = *code, .until = {}};
  auto t = internal::ParseFileTime(*until);
  if (!t || !IsSetupCode(kept.code)) return std::nullopt;
  kept.until = *t;
  const base::Time now = now_();
  // Arming and extending both cap at kLongestSetup, so a later end can't have been written under
  // the present clock.
  if (!(now < kept.until) || kept.until - now > kLongestSetup) return std::nullopt;
  return kept;
}

// The caller holds mu_. With fresh, the code on offer is replaced too, if there is one; the file
// goes either way, so a restart can't resume an ended code.
void Store::EndSetupLocked(bool fresh) {
  setup_.clear();
  setup_until_ = {};
  setup_opened_ = {};
  setup_taken_ = false;
  std::error_code ignored;
  std::filesystem::remove(SetupPath(), ignored);
  if (fresh && !code_.empty()) NewCodeLocked();
}

void Store::ExpireSetupLocked() {
  // The end itself is already too late: a code armed for 15 minutes is gone at minute 15 exactly.
  if (!setup_.empty() && !(now_() < setup_until_)) EndSetupLocked(true);
}

}  // namespace quillmere::store
