// What the watcher tells about one session once it has read its files: the
// list entry and page, the last turn, and the recap of the last words.

#include <algorithm>

#include "agents/activity/redact.h"
#include "agents/activity/watcher.h"
#include "agents/activity/watcher_source.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace {

// The page limits bound what one session's page carries; the shorter ask limit is for the list
// entry.
constexpr size_t kPageFiles = 200;
constexpr size_t kPagePlan = 30;
constexpr size_t kPageHelpers = 20;
constexpr size_t kPageAskChars = 20000;
constexpr size_t kListAskChars = 300;
// A Claude session using more than this many tokens is shown with the larger window below. At
// 200000 exactly the log's own size still holds.
constexpr int64_t kLongContext = 200000;
constexpr int64_t kLongContextSize = 1000000;

std::string Cut(std::string_view s, size_t n) { return std::string(base::TruncateRunes(s, n)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The line without its leading list, heading and quote marks.
std::string Markless(std::string_view line) {
  // Marks can be nested, so each pass strips one layer and starts again until none is left: "> -
  // 1. Fix" becomes "1. Fix", then "Fix".
  for (;;) {
    while (!line.empty()) {
      auto [r, n] = base::DecodeRune(line);
      if (!base::IsUnicodeSpace(r)) break;
      line.remove_prefix(n);
    }
    // A dash or star counts only before a space or alone on the line, so -v and **bold** keep
    // theirs.
    if (line.rfind("#", 0) == 0 || line.rfind(">", 0) == 0 || line.rfind("- ", 0) == 0 || line.rfind("* ", 0) == 0 ||
        line == "-" || line == "*") {
      while (!line.empty() && std::string_view("#>-* ").find(line.front()) != std::string_view::npos) {
        line.remove_prefix(1);
      }
      continue;
    }
    size_t d = 0;
    while (d < line.size() && IsDigit(line[d])) ++d;
    // The number must be followed by a space or the end of the line, so "2. Run" loses its number
    // while "3.5 s" stays whole.
    if (d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')') && (d + 1 == line.size() || line[d + 1] == ' ')) {
      line.remove_prefix(d + 1);
      continue;
    }
    return std::string(line);
  }
}

}  // namespace

// Keeps the first three lines that still have text once their marks are gone.
std::string RecapText(std::string_view words) {
  std::vector<std::string> kept;
  std::string_view rest = words;
  std::string piece;
  auto take = [&] {
    if (piece.empty() || kept.size() >= 3) {
      piece.clear();
      return;
    }
    std::string line = Markless(piece);
    // The search resumes at the place of the erasure, so a run of four stars goes completely.
    for (size_t at = line.find("**"); at != std::string::npos; at = line.find("**", at)) line.erase(at, 2);
    std::string t(base::TrimSpace(line));
    // A line made only of marks or spaces is dropped and does not use up one of the three places.
    if (!t.empty()) kept.push_back(std::move(t));
    piece.clear();
  };
  while (!rest.empty() && kept.size() < 3) {
    auto [r, n] = base::DecodeRune(rest);
    if (base::IsLineBreak(r)) {
      take();
    } else {
      piece.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  // Takes the last line when no break follows it.
  take();
  std::string joined;
  for (const auto& k : kept) {
    if (!joined.empty()) joined += '\n';
    joined += k;
  }
  // Redaction sees the joined text before the cut, so the cut cannot split a secret first.
  return Cut(Redact(joined), kRecapChars);
}

std::optional<Detail> Watcher::DetailOf(const std::string& id, bool working, bool waiting, bool ended,
                                        base::Time now) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return std::nullopt;
  const Source& s = *it->second;
  Detail d;
  d.branch = s.place.branch;
  d.worktree = s.place.worktree;
  d.page.id = id;
  // Without a tail nothing has been read yet, so only the place and the id are filled in. An
  // unknown id gives nothing at all.
  if (!s.tail) return d;
  const Log& log = *s.log;
  d.title = log.title;
  // The count covers every changed file, while the page lists at most 200 of them.
  d.files = static_cast<int>(s.files.size());
  d.page.files.assign(s.files.begin(), s.files.begin() + static_cast<ptrdiff_t>(std::min(s.files.size(), kPageFiles)));
  if (log.used > 0) {
    d.context = agents::activity::Context{s.claude && log.used > kLongContext ? kLongContextSize : log.size, log.used};
  }
  d.page.actions = log.actions;
  d.page.plan.assign(log.plan.begin(), log.plan.begin() + static_cast<ptrdiff_t>(std::min(log.plan.size(), kPagePlan)));
  const auto helpers = s.helpers.OldestFirst();
  std::vector<HelperInfo> infos;
  int running = 0;
  for (const Helper* h : helpers) {
    infos.push_back(h->Info(now, ended));
    running += infos.back().state == "working";
  }
  if (s.helpers.Count() > 0) d.helpers = Counts{s.helpers.Count() - running, running};
  // Skips the oldest when there are too many: with 25 helpers the page starts at index 5. The
  // counts above still include all of them.
  for (size_t i = infos.size() > kPageHelpers ? infos.size() - kPageHelpers : 0; i < infos.size(); ++i) {
    d.page.helpers.push_back(ToJson(infos[i]));
  }
  if (working || waiting) d.doing = log.DoingNow();
  if (waiting) {
    // The session's own waiting uses come first, under an empty name, followed by those of helpers
    // still working, each under its task.
    std::vector<WaitingUse> uses = log.Waiting("");
    for (const Helper* h : helpers) {
      if (h->State(now, ended) != "working") continue;
      auto more = h->log().Waiting(h->task());
      uses.insert(uses.end(), more.begin(), more.end());
    }
    if (auto ask = log.Asking(uses)) {
      Ask page = *ask;
      page.text = Cut(page.text, kPageAskChars);
      d.page.ask = page;
      // The list entry is built field by field, so whatever is not copied here, such as a
      // question's options, reaches only the page.
      Ask brief;
      brief.id = ask->id;
      brief.kind = ask->kind;
      brief.doing = ask->doing;
      brief.from = ask->from;
      brief.several = ask->several;
      brief.text = Cut(ask->text, kListAskChars);
      d.ask = brief;
    }
  }
  return d;
}

Turn Watcher::TurnOf(const std::string& id) {
  auto it = sources_.find(id);
  if (it == sources_.end() || !it->second->tail) return {};
  const Source& s = *it->second;
  // The closing true tells a session that has been read from the empty turn returned above.
  return {s.log->words, s.files, s.log->Results(), true};
}

void Watcher::ReadOnce(const Target& target, base::Time now) {
  Init();
  auto& s = sources_[target.id];
  // Indexing the map creates an empty pointer for a new id, so it has to be filled before use.
  if (!s) s = std::make_unique<Source>();
  s->t = target;
  s->claude = target.tool == "claude-code";
  // The search for Codex logs runs only until the source has a tail; Recheck then works on what it
  // found.
  if (target.tool == "codex" && !s->tail) FindCodexLogs({target}, now, false);
  Recheck(target, now);
}

std::vector<Action> Watcher::Actions(const std::string& id) {
  auto it = sources_.find(id);
  if (it == sources_.end() || !it->second->tail) return {};
  return it->second->log->actions;
}

}  // namespace quillmere::agents::activity
