// The pairing window, the code on offer and the bookkeeping of pairing attempts.

#include <charconv>
#include <cmath>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/ascii.h"
#include "core/base/log.h"
#include "net/store/file_system.h"
#include "net/store/store.h"

namespace quillmere::store {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kQuiet = 1s;
constexpr base::Duration kMissesTogether = 1h;
constexpr size_t kSourcesKept = 64;

base::Duration WindowLength(std::string_view content) {
  content = base::TrimAscii(content);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), n);
  const bool whole = !content.empty() && end == content.data() + content.size();
  if (whole && ec == std::errc::result_out_of_range && content.front() != '-') return kLongestWindow;
  if (!whole || ec != std::errc() || n <= 0) return kDefaultWindow;
  return n >= 86400 ? kLongestWindow : base::Duration(std::chrono::seconds(n));
}

base::Error Wait(base::Duration left) {
  const int64_t seconds = (left.count() + 999999999) / 1000000000;
  return base::Error(base::Sprintf("too soon after a failed attempt (%d s to wait)", seconds))
      .WithDetail(std::make_shared<WaitError>(left));
}

}  // namespace

base::Duration Backoff(int n) {
  if (n < 1) n = 1;
  if (n >= 6) return 60s;
  return std::chrono::seconds(int64_t(1) << n);
}

base::Result<base::Time> Store::OpenWindow(const std::filesystem::path& dir, base::Duration d, base::Time now,
                                           base::Time seen) {
  if (d <= base::Duration::zero()) d = kDefaultWindow;
  if (d > kLongestWindow) d = kLongestWindow;
  const std::filesystem::path path = dir / "pairing-open";
  const auto before = internal::ModTime(path);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (base::Status s = base::WriteFileAtomic(path, base::Sprintf("%d\n", seconds)); !s) return base::Fail(s.error());
  if (base::Status s = internal::SetFileTimes(path, now); !s) return base::Fail(s.error());
  auto opened = internal::ModTime(path);
  if (!opened) return opened;
  // Openings are told apart by their time alone. One within the same tick of
  // the clock as the one before (or within the file system's coarser step)
  // goes after it by the smallest step the file system keeps, so that every
  // reader sees it as new.
  const bool after_earlier = before && *before >= now && *before - now <= 2s;
  const base::Time from = after_earlier ? *before : now;
  const auto fine = [&](base::Time t) {
    return t != seen && !(before && t == *before) && (!after_earlier || t > *before);
  };
  for (base::Duration step : {base::Duration(1ns), base::Duration(100ns), base::Duration(1us),
                              base::Duration(1ms), base::Duration(10ms), base::Duration(1s),
                              base::Duration(2s)}) {
    if (fine(*opened)) break;
    if (base::Status s = internal::SetFileTimes(path, from + step); !s) return base::Fail(s.error());
    opened = internal::ModTime(path);
    if (!opened) return opened;
  }
  return opened;
}

base::Status Store::OpenPairing(base::Duration d) {
  base::Time now, seen;
  {
    std::lock_guard lock(mu_);
    now = now_();
    seen = opened_seen_;
  }
  auto opened = OpenWindow(dir_, d, now, seen);
  if (!opened) return base::Fail(opened.error());
  return base::Ok();
}

Store::Window Store::PairingLocked() {
  Window w;
  const std::filesystem::path path = OpenPath();
  const auto opened = internal::ModTime(path);
  if (!opened) return w;
  base::Duration length = kDefaultWindow;
  if (auto content = base::ReadFile(path)) length = WindowLength(*content);
  w.end = *opened + length;
  if (*opened != opened_seen_) {
    FreshOpeningLocked(*opened);
    // Another hand opened the window: the setup code's window is gone.
    if (!setup_.empty() && setup_opened_ != *opened) EndSetupLocked(false);
  }
  w.exhausted = misses_ >= kMaxMisses;
  w.open = !w.exhausted && now_() < w.end;
  return w;
}

void Store::FreshOpeningLocked(base::Time opened) {
  opened_seen_ = opened;
  misses_ = 0;
  sources_.clear();
  quiet_until_ = {};
}

PairingWindow Store::PairingOpen() {
  std::lock_guard lock(mu_);
  const Window w = PairingLocked();
  return {.open = w.open, .end = w.end};
}

std::string Store::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

void Store::Offer() {
  std::lock_guard lock(mu_);
  NewCodeLocked();
}

void Store::NewCodeLocked() {
  code_ = kept_.empty() ? RandomAlphabetCode(8) : kept_;
  const std::string shown = code_.substr(0, 4) + "-" + code_.substr(4) + "\n";
  const base::Status s = base::WriteFileAtomic(CodePath(), shown);
  code_unshown_ = !s;
  if (s) return;
  // The code left in the file is no longer on offer: typed, it would count
  // as a miss. Removing or emptying the file needs no room on the disk.
  std::error_code ec;
  if (!std::filesystem::remove(CodePath(), ec) && ec) std::filesystem::resize_file(CodePath(), 0, ec);
  base::Logf("store: the pairing code could not be shown, so no phone can pair until it is: %v%s", s.error(),
             ec ? "; the code shown before stays: " + ec.message() : std::string());
}

base::Result<std::optional<std::string>> Store::ShownCode() const {
  auto text = base::ReadFile(CodePath());
  if (!text) {
    if (internal::IsNotFound(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  const std::string_view code = base::TrimAscii(*text);
  if (code.empty()) return std::optional<std::string>();
  return std::optional<std::string>(code);
}

void Store::SetFromHere(std::function<bool(std::string_view source)> from_here) {
  std::lock_guard lock(mu_);
  from_here_ = std::move(from_here);
}

base::Result<std::string> Store::BeginPairing(std::string_view source, bool mode2) {
  std::lock_guard lock(mu_);
  const Window w = PairingLocked();
  ExpireSetupLocked();
  const base::Time now = now_();
  if (!mode2 && (!kept_.empty() || !setup_.empty())) return base::Fail("the code on offer pairs in mode 2 only");
  if (!setup_.empty() && from_here_ && from_here_(source)) {
    return base::Fail("a setup code is armed: only its phone may use it, never this computer itself");
  }
  if (w.exhausted) {
    return base::Failf("pairing closed after %d failed attempts (run quillmere-host pair to open it again)",
                       kMaxMisses);
  }
  if (!w.open || code_.empty()) return base::Fail("pairing isn't open (run quillmere-host pair)");
  if (in_flight_) return base::Fail("another pairing attempt is under way");
  if (now < quiet_until_) return base::Fail(Wait(quiet_until_ - now));
  if (auto it = sources_.find(source); it != sources_.end()) {
    const base::Time free = it->second.last + Backoff(it->second.n);
    if (now < free) return base::Fail(Wait(free - now));
  }
  if (code_unshown_ && setup_.empty() && kept_.empty()) {
    // No phone can know the code on offer: the attempt is not counted, and a
    // fresh code is shown for the next one if it can be now.
    NewCodeLocked();
    return base::Fail("pairing isn't open: the pairing code could not be shown (see the log)");
  }
  in_flight_ = true;
  if (!setup_.empty()) {
    // One try: the file goes now, so that a restart cannot give the code a second one.
    setup_taken_ = true;
    std::error_code ignored;
    std::filesystem::remove(SetupPath(), ignored);
    return setup_;
  }
  std::string code = code_;
  NewCodeLocked();  // the code shown changes with every attempt, right or wrong
  return code;
}

void Store::DropPairing() {
  std::lock_guard lock(mu_);
  if (!in_flight_) return;
  in_flight_ = false;
  if (setup_taken_) EndSetupLocked(true);
}

int Store::EndPairing(std::string_view source, bool ok) {
  std::lock_guard lock(mu_);
  if (!in_flight_) return misses_;
  in_flight_ = false;
  if (setup_taken_) EndSetupLocked(true);
  if (ok) {
    if (auto it = sources_.find(source); it != sources_.end()) sources_.erase(it);
    return misses_;
  }
  const base::Time now = now_();
  ++misses_;
  auto it = sources_.find(source);
  if (it == sources_.end()) it = sources_.emplace(std::string(source), Missed{}).first;
  Missed& m = it->second;
  m.n = (m.n > 0 && now - m.last < kMissesTogether) ? m.n + 1 : 1;
  m.last = now;
  quiet_until_ = now + kQuiet;
  if (sources_.size() > kSourcesKept) {
    std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.last >= kMissesTogether; });
  }
  return misses_;
}

}  // namespace quillmere::store
