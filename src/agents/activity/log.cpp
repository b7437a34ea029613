/*
 * Keeps the state of one agent session as its tool uses start and finish. Start enters a use in
 * running and actions, and in tests when it is a test command; Finish finds it again by id, closes
 * it and marks a failure. The const methods derive what is shown from these lists: what the
 * session may be waiting for, what it is doing now and how its tests went. File names are
 * shortened and masked before they are stored.
 */
#include "agents/activity/log.h"

#include <algorithm>
#include <array>

#include "agents/activity/redact.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

constexpr std::array<std::string_view, 23> kTestCommands = {
    "npm test",     "pnpm test",   "yarn test",    "bun test",      "go test",       "cargo test",
    "swift test",   "dotnet test", "flutter test", "deno test",     "gradle test",   "gradlew test",
    "gradle check", "gradlew check", "pytest",     "jest",          "vitest",        "rspec",
    "phpunit",      "mocha",       "ctest",        "tox",           "nox",
};

std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "b". A path of nothing but slashes gives "/".
std::string LastComponent(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.substr(0, 1);
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

}  // namespace

// The whole text must match: "npm test" is a test run, "npm test --watch" is not.
bool IsTestCommand(std::string_view what) {
  return std::find(kTestCommands.begin(), kTestCommands.end(), what) != kTestCommands.end();
}

// Counts and skips whole characters, not bytes, so the cut never lands inside a multi-byte one.
// With five characters and n = 3, two are skipped.
std::string LastChars(std::string_view text, size_t n) {
  const size_t count = base::RuneCount(text);
  if (count <= n) return std::string(text);
  size_t i = 0;
  for (size_t skipped = 0; skipped < count - n; ++skipped) i += base::DecodeRune(text.substr(i)).second;
  return std::string(text.substr(i));
}

std::string FileName(std::string_view rawPath, std::string_view rawDir) {
  if (rawPath.empty()) return "";
  const std::string path = Slashed(rawPath);
  const std::string dir = Slashed(rawDir);
  std::string name = path;
  // Either a leading slash or a drive such as "C:/", as backslashes are already turned. Relative
  // paths keep all their folders.
  const bool absolute = path.starts_with("/") || (path.size() >= 3 && path[1] == ':' && path[2] == '/');
  if (absolute) {
    // The closing slash keeps "/home/u/projx/a.go" from counting as inside "/home/u/proj".
    const std::string prefix = dir.ends_with("/") ? dir : dir + "/";
    if (!dir.empty() && path.starts_with(prefix)) {
      name = path.substr(prefix.size());
    } else {
      name = LastComponent(path);
    }
  }
  // Masking comes before the cut, since a token cut short might no longer match its pattern.
  return LastChars(RedactName(name), kFileNameChars);
}

void Log::Reset() {
  actions.clear();
  running.clear();
  files.clear();
  // Must be emptied together with files: a name left here would make Changed skip it from then on.
  file_set.clear();
  used = 0;
  size = 0;
  plan.clear();
  ended.reset();
}

// first is the first positive time seen, not the smallest: after 10, a 5 changes neither first nor
// newest.
void Log::Saw(int64_t time) {
  if (time <= 0) return;
  if (first == 0) first = time;
  if (time > newest) newest = time;
}

void Log::Add(Action action) {
  actions.push_back(std::move(action));
  if (actions.size() > kMaxActions) actions.erase(actions.begin(), actions.end() - kMaxActions);
}

void Log::Drop(std::string_view id) {
  std::erase_if(running, [&](const RunningEntry& e) { return e.action.id == id; });
}

// Without an ask of its own, the tool is taken to wait for permission to do this very action.
void Log::Start(const std::string& id, std::optional<Ask> ask, Action action) {
  action.id = id;
  if (!ask) {
    Ask a;
    a.kind = "permission";
    a.doing = Wants{action.kind, action.what};
    ask = std::move(a);
  }
  // A repeated id replaces its running entry, though the action is still listed a second time.
  Drop(id);
  running.push_back({action, std::move(*ask)});
  Add(action);
  NoteTest(action, false);
}

// An id that is not running is allowed: open test runs and the action with that id are still
// updated.
void Log::Finish(std::string_view id, bool failed) {
  Drop(id);
  for (auto& t : tests) {
    if (t.id == id && !t.done) {
      t.done = true;
      t.failed = failed;
    }
  }
  if (failed) {
    // Searched from the newest, because an id started twice is listed twice and only the latest
    // start is marked. The action may also have been pushed out by kMaxActions.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      if (it->id == id) {
        it->failed = true;
        break;
      }
    }
  }
}

// With done false this opens a run, which Finish later closes by id. With done true it closes the
// newest open run of the same command whatever its id, or records a finished run when none is
// open.
void Log::NoteTest(const Action& action, bool done) {
  if (action.kind != "run" || !IsTestCommand(action.what)) return;
  if (!done) {
    tests.push_back({action.id, action.what, false, action.failed});
    return;
  }
  for (auto it = tests.rbegin(); it != tests.rend(); ++it) {
    if (it->what == action.what && !it->done) {
      it->done = true;
      it->failed = action.failed;
      return;
    }
  }
  tests.push_back({action.id, action.what, true, action.failed});
}

void Log::Changed(std::string_view path) {
  std::string name = FileName(path, dir);
  // Duplicates are judged by the shown name: under "/p", both "/p/a" and "a" become "a" and are
  // listed once.
  if (name.empty() || file_set.count(name) > 0) return;
  file_set.insert(name);
  files.push_back(std::move(name));
}

// The entries point into running, so use them before anything adds to or removes from it. A
// running helper is not itself something to wait on.
std::vector<WaitingUse> Log::Waiting(const std::string& from) const {
  std::vector<WaitingUse> out;
  for (const auto& e : running) {
    if (e.action.kind != "helper") out.push_back({&e, from});
  }
  return out;
}

std::optional<Ask> Log::Asking(const std::vector<WaitingUse>& uses) const {
  if (uses.empty()) return std::nullopt;
  if (uses.size() == 1) {
    Ask a = uses[0].entry->ask;
    a.id = uses[0].entry->action.id;
    a.from = uses[0].from;
    return a;
  }
  std::vector<std::string> ids;
  for (const auto& u : uses) ids.push_back(u.entry->action.id);
  // Sorting makes the joined id depend on the set of uses, not their order: "b2" and "a1" give
  // "a1+b2".
  std::sort(ids.begin(), ids.end());
  Ask a;
  a.kind = "permission";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) a.id += '+';
    a.id += ids[i];
  }
  a.several = true;
  return a;
}

const RunningEntry* Log::NewestRunning() const {
  const RunningEntry* best = nullptr;
  for (const auto& e : running) {
    // The strict comparison keeps the earlier entry when times are equal.
    if (best == nullptr || e.action.at > best->action.at) best = &e;
  }
  return best;
}

Doing Log::DoingNow() const {
  if (const RunningEntry* e = NewestRunning()) return {e->action.kind, e->action.at, e->action.what};
  return {"think", newest, ""};
}

// One result per command, in order of first run. Each later run overwrites ok, so the last one
// decides, and a run still open counts as ok.
std::vector<TestResult> Log::Results() const {
  std::vector<TestResult> out;
  for (const auto& t : tests) {
    auto it = std::find_if(out.begin(), out.end(), [&](const TestResult& r) { return r.what == t.what; });
    if (it == out.end()) {
      // Goes on rather than stopping, so later runs of commands already in the list are still
      // counted.
      if (out.size() >= kMaxTestCommands) continue;
      out.push_back({false, 0, t.what});
      it = out.end() - 1;
    }
    ++it->runs;
    it->ok = !t.failed;
  }
  return out;
}

}  // namespace quillmere::agents::activity
