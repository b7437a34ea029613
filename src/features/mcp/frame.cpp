/*
 * Takes each tool call from lookup to log line. CallTool wraps the caller's answer so that
 * refusals and results alike are timed and logged, then checks the name, the started flag and the
 * rate limit before running the tool inline or on a worker. Brief and FirstLine keep the log entry
 * short and on one line. Delayed work goes through Later, and the destructor waits for whatever
 * still runs on workers.
 */
#include "features/mcp/frame.h"

#include <array>

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace quillmere::mcp {

namespace {

constexpr auto kMinute = std::chrono::seconds(60);
constexpr size_t kCallsAMinute = 120;
constexpr size_t kSendsAMinute = 30;

// The entries younger than a minute; the list is in time order, so dropping stops at the first.
void Recent(std::deque<Limiter::Clock::time_point>& times, Limiter::Clock::time_point now) {
  while (!times.empty() && now - times.front() >= kMinute) times.pop_front();
}

}  // namespace

bool Limiter::Allow(std::string_view tool, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Recent(calls_, now);
  // A refused call isn't recorded, so a client that keeps retrying doesn't push back the moment
  // when room appears.
  if (calls_.size() >= kCallsAMinute) return false;
  if (tool == "send_to_phone" || tool == "notify_phone") {
    Recent(sent_, now);
    if (sent_.size() >= kSendsAMinute) return false;
    // Reached only when both limits have room, so each time in sent_ is also put in calls_: a send
    // uses up one of the 30 and one of the 120.
    sent_.push_back(now);
  }
  calls_.push_back(now);
  return true;
}

// Without a line feed find gives npos and substr keeps the whole text. The mark comes on top of n:
// "äöü" with n = 2 gives "äö…", three code points.
std::string FirstLine(std::string_view text, size_t n) {
  text = text.substr(0, text.find('\n'));
  if (base::RuneCount(text) <= n) return std::string(text);
  return std::string(base::TruncateRunes(text, n)) + "…";
}

std::string Brief(std::string_view arguments) {
  auto parsed = base::ParseJson(arguments);
  if (!parsed || !parsed->is_object()) return "";
  // The order the log shows them in.
  static constexpr std::array<std::string_view, 8> kOrder = {"phone", "layout",  "page",     "key",
                                                             "to_page", "name", "template", "section"};
  std::string items;
  const auto add = [&](const std::string& item) { items += (items.empty() ? "" : ", ") + item; };
  for (std::string_view key : kOrder) {
    const auto it = parsed->find(std::string(key));
    // Values that are missing, empty or not strings are left out, so {"page":""} yields no entry.
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    add(std::string(key) + " " + base::Quote(FirstLine(it->get_ref<const std::string&>(), 40)));
  }
  // Only the number of files goes into the log, not their paths.
  if (const auto files = parsed->find("files"); files != parsed->end() && files->is_array()) {
    add(base::Sprintf("%d file(s)", files->size()));
  }
  return items.empty() ? "" : " (" + items + ")";
}

Assistant::~Assistant() {
  // Ends the lifetime before waiting, so a timer from Later can't start new work on workers_ once
  // the wait is over.
  life_.End();
  workers_.Wait();
}

void Assistant::Later(base::Duration d, std::function<void()> fn) {
  // The strand only starts the worker; fn itself may block without holding up the shared loop.
  base::After(strand_, d, life_, [this, fn = std::move(fn)]() mutable { workers_.Spawn(std::move(fn)); });
}

void Assistant::CallTool(const std::string& client, const std::string& name, std::string_view arguments,
                         Answer answer) {
  const auto start = options_.now();
  // One log line per call, written just after its answer has gone: a log
  // file slow to take a line (a busy disk) never holds an answer back. The
  // answer may come after the assistant has gone, so it holds nothing of it.
  Answer logged = [now = options_.now, start, client, name, brief = Brief(arguments),
                   answer = std::move(answer)](Result r) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    // Built before the answer goes, since r is moved away on the next line.
    const std::string outcome = r.is_error ? "error: " + FirstLine(r.Words(), 100) : "ok";
    answer(std::move(r));
    base::Logf("mcp: %s called %s%s: %s (%d ms)", client.empty() ? "a client" : client, name, brief, outcome, took);
  };
  // Unknown names and calls before Started are refused ahead of the limiter, so they use up none
  // of the shared allowance.
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) {
    return logged(
        Fail(base::Sprintf("there's no tool %q here (this Quillmere may be older than the client's list)", name)));
  }
  if (!started_.load()) return logged(Fail("Quillmere is still starting: try again in a moment"));
  if (!limiter_.Allow(name, start)) return logged(Fail("That's a lot of calls in a minute: wait a moment, then carry on"));
  const Entry& entry = tool->second;
  if (entry.runs == Runs::kInline) return entry.tool(arguments, std::move(logged));
  // The reference to entry holds because map nodes don't move, tools are added before any call,
  // and the destructor waits for workers. The arguments are copied, as the view may end with the
  // caller's buffer.
  workers_.Spawn([&entry, arguments = std::string(arguments), logged = std::move(logged)]() mutable {
    entry.tool(arguments, std::move(logged));
  });
}

}  // namespace quillmere::mcp
