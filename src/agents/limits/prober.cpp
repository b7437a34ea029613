/*
 * Asks the installed tools for their current usage and passes the numbers to the store. A timer or
 * Wake leads to Go, which runs one Round at a time; Round has Plan set the due times, takes one
 * due folder, runs Ask, records the outcome in Asked and repeats until nothing is due, after which
 * Next arms the timer again. AskAll bypasses this schedule and asks every listed folder in turn.
 * mu_ guards the folder records and found programs and is not held while a tool runs.
 */
#include "agents/limits/prober.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "agents/limits/programs.h"
#include "agents/limits/reader.h"
#include "core/base/files.h"
#include "core/base/home.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinute = 60000;

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ClaudeFile {
  ClaudeAccount account;
  std::string bytes;
};

}  // namespace

Asker::Asker(Store& store, std::string home, Getenv getenv)
    : clock(SystemMillis), st_(store), home_(std::move(home)), getenv_(getenv ? std::move(getenv) : Getenv(base::EnvText)) {}

Asker::~Asker() { Stop(); }

void Asker::Start() {
  // started_, kicked_ and in_round_ are not under mu_: they are touched only in work posted to
  // service_ and in the timer's callback.
  service_.Post([this] {
    started_ = true;
    Next();
  });
}

// A kick that came before the start or during a round is honoured at once; otherwise the timer
// decides.
void Asker::Next() {
  if (kicked_) {
    Go();
  } else {
    looks_.Arm(times.looks, [this] { Go(); });
  }
}

void Asker::Stop() {
  // Cancels an ask under way and joins it.
  service_.Stop();
  // Removed after the service has stopped, since an ask may be working in it. A folder given as
  // scratch_dir is left alone.
  if (!temporary_.empty()) {
    std::error_code ec;
    fs::remove_all(base::PathFromText(temporary_), ec);
  }
}

// Kicks that cannot run now are kept as one flag, so three during a round cause one more round,
// not three.
void Asker::Go() {
  if (!started_ || in_round_) {
    kicked_ = true;
    return;
  }
  kicked_ = false;
  in_round_ = true;
  // A timer left armed would fire during the round and cause a needless extra one.
  looks_.Cancel();
  service_.Work([this](std::stop_token) {
    Round();
    service_.Post([this] {
      in_round_ = false;
      Next();
    });
  });
}

void Asker::Watchers(int n) {
  std::lock_guard lock(mu_);
  watchers_ = n;
}

// Plans on the caller's thread first, because Round plans without force. The due times set here
// last until the round reads them.
void Asker::Wake(bool force) {
  Plan(force);
  service_.Post([this] { Go(); });
}

// The environment can only switch asking off; any value but "0" leaves it to the store.
bool Asker::On() { return getenv_("QUILLMERE_LIMITS_ASK") != "0" && st_.AskOn(); }

// The caller holds mu_. A search is reused for ten minutes, so a program installed meanwhile may
// be noticed that much later.
void Asker::FindLocked(int64_t now) {
  if (found_at_ && now - *found_at_ < 10 * kMinute) return;
  programs_.clear();
  for (const char* tool : {"claude-code", "codex"}) programs_[tool] = FindProgram(tool, home_, getenv_);
  found_at_ = now;
}

// Brings the folder records in line with the current folders and sign-ins and works out when each
// is next due. Due times are only set here; Round does the asking.
void Asker::Plan(bool force) {
  const Folders f = folders ? folders() : Folders{};
  const bool on = On();
  std::lock_guard lock(mu_);
  const int64_t now = Now();
  FindLocked(now);
  for (const auto& [tool, program] : programs_) {
    // The first that applies wins: a tool switched off shows "off" even when its program is absent
    // or its last ask failed.
    st_.SetToolAsk(tool, !on ? "off" : program.empty() ? "none" : failed_[tool] ? "failed" : "on");
  }
  const auto signed_in = st_.SignedIn();
  const auto [now_ids, after_hit] = st_.TakeAsks();
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& d : f.claude) wanted.emplace_back(d, std::string(kClaude));
  for (const auto& d : f.codex) wanted.emplace_back(d, std::string(kCodex));
  // A folder no longer listed loses its record, and with it the time of its last ask.
  std::erase_if(folders_, [&](const auto& e) {
    return std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == e.first; }) == wanted.end();
  });
  const auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  bool any_due = false;
  for (const auto& [folder, tool] : wanted) {
    Folder& r = folders_[folder];
    r.tool = tool;
    std::string account;
    if (auto it = signed_in.find(folder); it != signed_in.end()) account = it->second;
    // seen keeps the first look from passing as a switch. Signing out is none either, but signing
    // in again is, even to the same account, as the empty one was stored in between.
    const bool switched = r.seen && !account.empty() && account != r.account;
    r.seen = true;
    r.account = account;
    // Also drops a time set earlier, so a folder that cannot be asked does not keep the round
    // going.
    if (!on || programs_[tool].empty() || account.empty() || WslFolder(folder)) {
      r.due = 0;
      continue;
    }
    // A folder never asked counts as endlessly old and passes every age test.
    const int64_t age = r.last == 0 ? std::numeric_limits<int64_t>::max() : now - r.last;
    // Keeps the earliest time. 0 means none, so it is replaced and not compared.
    const auto due = [&](int64_t t) { r.due = r.due == 0 ? t : std::min(r.due, t); };
    if (switched || has(now_ids, account)) due(now);
    if (has(after_hit, account)) due(now + 20000);
    if (force && age >= kMinute) due(now);
    // With watchers, five minutes suffice; without them, the folder must have changed and thirty
    // must have passed.
    if ((watchers_ > 0 && age >= 5 * kMinute) || (watchers_ == 0 && r.changed && age >= 30 * kMinute)) due(now);
    // Keeps asks of a folder a minute apart, whatever the reason: last asked at 100000 and due at
    // 120000 becomes 160000.
    if (r.due != 0 && r.last != 0 && r.due < r.last + kMinute) r.due = r.last + kMinute;
    any_due = any_due || r.due != 0;
  }
  st_.SetAsking(running_ || any_due);
}

// 0 both for an unknown folder and for one with nothing due.
int64_t Asker::DueOf(const std::string& folder) {
  std::lock_guard lock(mu_);
  auto it = folders_.find(folder);
  return it == folders_.end() ? 0 : it->second.due;
}

// Changes within a minute of the last ask are not counted, so files the ask itself touches do not
// pass for new use.
void Asker::Changed(const std::string& folder) {
  std::lock_guard lock(mu_);
  Folder& r = folders_[folder];
  if (r.last == 0 || Now() - r.last >= kMinute) r.changed = true;
}

std::string Asker::Program(const std::string& tool) {
  std::lock_guard lock(mu_);
  FindLocked(Now());
  return programs_[tool];
}

// Takes one job per pass and plans again after it, since an ask can take long enough for other
// folders to fall due or drop out.
void Asker::Round() {
  int64_t rev = st_.Rev();
  for (;;) {
    Plan(false);
    std::optional<Job> job;
    {
      std::lock_guard lock(mu_);
      const int64_t now = Now();
      std::vector<Job> jobs;
      for (const auto& [folder, r] : folders_) {
        if (r.due != 0 && r.due <= now) jobs.push_back({r.tool, folder, programs_[r.tool]});
      }
      if (!jobs.empty() && !service_.context().Done()) {
        // Set under the lock before the ask starts, so a Plan from Wake meanwhile still reports
        // asking. Asked clears it.
        running_ = true;
        job = jobs.front();  // the map keeps folders in path order
      }
    }
    // Comes before the return, so the last answer is settled too. rev is read again afterwards, so
    // changes made by settle do not trigger it once more.
    if (const int64_t r = st_.Rev(); r != rev) {
      if (settle) settle();
      rev = st_.Rev();
    }
    if (!job) return;
    auto [answered, failure] = Ask(service_.context(), *job);
    Asked(*job, answered, failure);
  }
}

namespace {

// Tries up to three times with a pause, which gets past a file caught while being rewritten. The
// raw bytes are kept because ClaudeWithUsage needs them.
std::optional<ClaudeFile> ReadClaudeFile(const std::string& home, const std::string& folder,
                                         std::chrono::milliseconds gap) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    auto found = FirstExisting(ClaudeAccountFiles(home, folder));
    auto* e = std::get_if<Existing>(&found);
    if (e == nullptr) continue;
    auto data = base::ReadFile(base::PathFromText(e->path));
    if (!data) continue;
    auto account = ParseClaudeAccount(*data);
    if (account && *account) return ClaudeFile{**account, std::move(*data)};
  }
  return std::nullopt;
}

std::optional<CodexAccount> ReadCodexFile(const std::string& folder) {
  auto data = base::ReadFile(base::PathFromText(JoinPath(folder, "auth.json")));
  if (!data) return std::nullopt;
  auto account = ParseCodexAuth(*data);
  if (!account || !*account) return std::nullopt;
  return **account;
}

}  // namespace

// Has three outcomes: answered; failed with an error; or neither, when nobody is signed in or the
// account changed during the ask. The last is not held against the tool.
std::pair<bool, base::Status> Asker::Ask(const base::Context& parent, const Job& job) {
  AskEnv env;
  env.home = home_;
  env.path = ProgramPath(job.bin, home_, getenv_);
  env.user = getenv_("USER");
  // Set from home_ and not copied, so the tool looks in the same home as this code.
  env.extra.push_back("USERPROFILE=" + home_);
  for (const char* name :
       {"SystemRoot", "SystemDrive", "windir", "ComSpec", "PATHEXT", "TEMP", "TMP", "APPDATA", "LOCALAPPDATA",
        "ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "CommonProgramFiles",
        "CommonProgramFiles(x86)", "CommonProgramW6432", "USERNAME", "USERDOMAIN", "COMPUTERNAME", "HOMEDRIVE",
        "HOMEPATH", "OS", "PROCESSOR_ARCHITECTURE", "NUMBER_OF_PROCESSORS", "CLAUDE_CODE_GIT_BASH_PATH"}) {
    // Unset names are left out and not passed on empty.
    if (std::string v = getenv_(name); !v.empty()) env.extra.push_back(std::string(name) + "=" + v);
  }
  if (job.tool == kCodex) {
    auto before = ReadCodexFile(job.folder);
    if (!before) return {false, base::Ok()};
    auto answer = AskCodex(parent.WithTimeout(times.codex_in), job.folder, version, job.bin, env);
    if (!answer) return {false, base::Fail(answer.error())};
    auto reading = ParseCodexRateLimits(*answer, Now());
    if (!reading) return {false, base::Fail("it answered without numbers")};
    auto after = ReadCodexFile(job.folder);
    // The account is read before and after, since a switch during the ask would credit one account
    // with another's numbers.
    if (!after || after->id != before->id) return {false, base::Ok()};
    st_.CodexAsked(job.folder, before->id, *reading);
    return {true, base::Ok()};
  }
  auto before = ReadClaudeFile(home_, job.folder, times.retry_gap);
  if (!before) return {false, base::Ok()};
  auto dir = Scratch();
  if (!dir) return {false, base::Fail(dir.error())};
  auto answer = AskClaude(parent.WithTimeout(times.claude_in), job.folder, *dir, job.bin, env);
  // Runs after a failed ask as well.
  if (look) look();
  if (!answer) return {false, base::Fail(answer.error())};
  auto after = ReadClaudeFile(home_, job.folder, times.retry_gap);
  if (!after || after->account.key != before->account.key) return {false, base::Ok()};
  // The tool saved newer numbers in its own file, so none are handed to the store from here.
  if (after->account.cache_at > before->account.cache_at) return {true, base::Ok()};
  if (!answer->empty()) {
    // Otherwise the printed answer is used together with the file's bytes, and counts only if it
    // yields a time.
    auto usage = ClaudeWithUsage(after->bytes, *answer, Now());
    if (usage && *usage && (**usage).cache_at > 0) {
      st_.ClaudeAsked(job.folder, **usage);
      return {true, base::Ok()};
    }
  }
  return {false, base::Fail("it answered without numbers")};
}

// Records the time after a failure too, so a failing tool is held to the same spacing. An ask cut
// off by stopping neither marks nor clears its tool.
void Asker::Asked(const Job& job, bool answered, const base::Status& failure) {
  {
    std::lock_guard lock(mu_);
    if (auto it = folders_.find(job.folder); it != folders_.end()) {
      it->second.last = Now();
      it->second.due = 0;
      it->second.changed = false;
    }
    // An ask that failed marks its tool; one that answered clears the mark.
    if (!service_.context().Done() && (answered || !failure)) failed_[job.tool] = !failure;
    running_ = false;
  }
  if (service_.context().Done()) return;
  // A status is true when all went well, so this branch is the failure.
  if (!failure) {
    base::Logf("agent limits: asking %s (%s): %v", ToolName(job.tool), BaseName(job.folder), failure.error());
  } else if (answered) {
    st_.Answered(job.tool);
  }
}

// Gives the folder the tool runs in: scratch_dir if set, else a temporary one made at first need,
// open to its owner only and reused until Stop.
base::Result<std::string> Asker::Scratch() {
  if (!scratch_dir.empty()) {
    std::error_code ec;
    fs::create_directories(scratch_dir, ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(scratch_dir)));
    fs::permissions(scratch_dir, fs::perms::owner_all, ec);
    return base::PathText(scratch_dir);
  }
  std::lock_guard lock(mu_);
  if (temporary_.empty()) {
    std::random_device rd;
    const fs::path p = fs::temp_directory_path() / base::PathFromText("quillmere-ask-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False also when the name is already taken, so an existing folder is never adopted.
    if (!fs::create_directory(p, ec)) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(p)));
    fs::permissions(p, fs::perms::owner_all, ec);
    temporary_ = base::PathText(p);
  }
  return temporary_;
}

// Runs on the caller's thread under its own context and leaves due times and failure marks
// untouched.
std::vector<AskResult> Asker::AskAll(const base::Context& ctx) {
  const Folders f = folders ? folders() : Folders{};
  {
    std::lock_guard lock(mu_);
    FindLocked(Now());
  }
  std::vector<AskResult> out;
  const auto one = [&](const std::string& folder, const std::string& tool) {
    // Without a program the folder still gets a result, with an empty program and answered false.
    AskResult r{tool, folder, WslFolder(folder) ? "" : Program(tool), false, base::Ok()};
    if (!r.program.empty()) {
      auto [answered, failure] = Ask(ctx, Job{tool, folder, r.program});
      r.answered = answered;
      r.err = failure;
      if (answered) st_.Answered(tool);
    }
    out.push_back(std::move(r));
  };
  for (const auto& d : f.claude) one(d, std::string(kClaude));
  for (const auto& d : f.codex) one(d, std::string(kCodex));
  return out;
}

}  // namespace quillmere::agents::limits
