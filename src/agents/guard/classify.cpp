// The step classifier: dispatches one tool call by its tool name and turns
// the findings of the rules into the answer.
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"

namespace quillmere::agents::guard {
namespace {

// The order is the ranking: Answer shows the finding whose risk stands earliest here, so "delete"
// (0) beats "read" (17), and "sudo" (20) comes last. Moving an entry changes which finding is
// shown on top. The array size must grow with the list.
constexpr std::array<std::string_view, 21> kRisks = {
    "delete",   "discard", "forcePush", "database", "infra",   "permissions", "guard",
    "settings", "steering", "autorun",  "remote",   "script",  "shell",       "code",
    "publish",  "tool",    "outside",   "read",     "unknown", "unlisted",    "sudo"};

// Inputs nested deeper than this are not decoded; the step is then asked about.
constexpr int kMaxJsonDepth = 64;

// Scans without recursion, so the nesting can be measured before the parser sees the input.
// Brackets inside strings don't count: {"a":["[["]} has depth 2.
int JsonDepth(std::string_view s) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" doesn't end the string early.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

bool ShellTool(std::string_view t) {
  return t == "Bash" || t == "shell" || t == "local_shell" || t == "exec_command" || t == "shell_command";
}

// The folder part of a glob pattern before its first part with a wildcard.
std::string GlobBase(std::string_view pattern) {
  std::vector<std::string> parts = Split(pattern, '/');
  std::vector<std::string> keep;
  for (const std::string& p : parts) {
    if (p.find_first_of("*?[{") != std::string::npos) break;
    keep.push_back(p);
  }
  std::string base = Join(keep, "/");
  if (base.empty() && !pattern.empty() && pattern[0] == '/') base = "/";
  return base;
}

}  // namespace

int RiskRank(std::string_view risk) {
  for (size_t i = 0; i < kRisks.size(); ++i)
    if (kRisks[i] == risk) return static_cast<int>(i);
  // A risk missing from the table ranks after all listed ones, so it is on top only when no listed
  // risk was found.
  return static_cast<int>(kRisks.size());
}

std::vector<std::string> Texts(const Words& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const Word& w : words) out.push_back(w.text);
  return out;
}

// An option's separate value is kept too, as options aren't known here: "-n 5 f" gives "5" and
// "f". "-f a -- -b" gives "a" and "-b".
Words Positional(const Words& words) {
  // "--" ends the options: every word after it is an operand, dashed or not,
  // as the programs judged here read their arguments.
  Words out;
  bool ended = false;
  for (const Word& w : words) {
    if (!ended && w.text == "--") {
      ended = true;
    } else if (!w.text.empty() && (ended || w.text[0] != '-')) {
      out.push_back(w);
    }
  }
  return out;
}

// Home and project are normalised first because the test for temporary folders below compares
// against them. A project that is still relative is cleared, and the later steps then treat it as
// not given.
Rules::Rules(Env e) : env(std::move(e)) {
  if (!env.home.empty()) env.home = env.Norm(env.home);
  if (!env.project.empty()) env.project = env.Norm(env.project);
  if (!env.project.empty() && !env.Abs(env.project)) env.project.clear();
  std::string home = env.home.empty() ? "" : env.home;
  env.claude_home = env.Norm(env.claude_home.empty() ? home + "/.claude" : env.claude_home);
  env.codex_home = env.Norm(env.codex_home.empty() ? home + "/.codex" : env.codex_home);
  // A temporary folder is extra safe ground only beside the project: a drive
  // root, the home folder or an ancestor of it or of the project would open
  // far more than scratch space, and one inside the project adds nothing but
  // a way around the project's own tests.
  auto widens = [this](const std::string& n) {
    if (n == "/" || (n.size() <= 3 && n.size() >= 2 && n[1] == ':')) return true;
    // With a home of /home/u, a temporary folder of /home or /home/u is dropped, while /tmp stays
    // unless it is related to the project.
    if (!env.home.empty() && env.Within(env.home, n)) return true;
    return !env.project.empty() && (env.Within(env.project, n) || env.Within(n, env.project));
  };
  std::vector<std::string> temp;
  for (const std::string& t : env.temp) {
    if (t.empty()) continue;
    std::string n = env.Norm(t);
    if (!env.Abs(n) || widens(n)) continue;
    temp.push_back(n);
  }
  env.temp = temp;
  std::vector<std::string> guard;
  for (const std::string& g : env.guard_paths)
    if (!g.empty()) guard.push_back(env.Norm(g));
  env.guard_paths = guard;
  for (const std::string& g : env.guard_paths) {
    std::string f = Fold(g);
    // The closing slash lets a prefix comparison tell /d/guard/ from /d/guardian/.
    if (f.empty() || f.back() != '/') f += '/';
    guard_folded_.push_back(std::move(f));
  }
  claude_folded_ = Fold(env.claude_home);
  codex_folded_ = Fold(env.codex_home);
  if (!env.cwd.empty()) {
    std::string n = env.Norm(env.cwd);
    // A cwd that isn't absolute is not taken over. Classify later uses start as the path of a read
    // tool that names none.
    if (env.Abs(n)) start = cwd = n;
  }
  env.cwd = start;
  if (!env.project.empty()) real_proj = RealOf(env.project);
}

bool Rules::Top(std::string_view text) {
  if (TrimSpace(text).empty()) {
    Add("unknown", "");
    return false;
  }
  List(text, 0);
  // Looks at the whole text once more, before all_safe is read, so the returned verdict includes
  // what this pass changes.
  Sql(text);
  return all_safe;
}

// Judges a command given as separate words, which are wrapped as plain words and not split again
// as shell text.
bool Rules::TopWords(const std::vector<std::string>& words) {
  Cmd c;
  for (const std::string& w : words) c.words.push_back(Word::Plain(w));
  MaybeFinding f = Safety(c);
  size_t n = found.size();
  Command(c, false, 0);
  if (f) {
    all_safe = false;
    // Safety's finding is added only if Command recorded nothing, so one step isn't reported
    // twice; the verdict turns false either way.
    if (found.size() == n) found.push_back(*f);
  }
  Sql(Join(words, " "));
  return all_safe;
}

// True only when the path lies inside the project and this call added no finding. Comparing with n
// leaves out findings from earlier calls, so callers must combine the results themselves.
bool Rules::FileTool(const std::string& path, bool have, bool write) {
  if (!have || path.empty()) {
    Add("unknown", "");
    return false;
  }
  size_t n = found.size();
  if (write) Outside(Word::Plain(path));
  auto r = Resolve(path);
  if (!r) {
    Add("unknown", "");
    return false;
  }
  if (InsideProject(*r, write)) return found.size() == n;
  // The general finding is a fallback: if Outside already recorded something more exact for a
  // write, nothing is added.
  if (found.size() == n) Add(write ? "outside" : "read", Display(*r));
  return false;
}

// Repeats with the same risk and text are merged, then the best ranked finding goes on top.
// Findings of read, delete and the same read again give delete on top and more = 1. On equal rank
// the earlier finding wins, as the comparison is strict.
std::optional<Result> Rules::Answer() const {
  std::vector<Finding> taken;
  for (const Finding& f : found) {
    bool seen = false;
    for (const Finding& t : taken) {
      if (t.risk == f.risk && t.what == f.what) {
        seen = true;
        break;
      }
    }
    if (!seen) taken.push_back(f);
  }
  if (taken.empty()) return std::nullopt;
  size_t top = 0;
  for (size_t i = 1; i < taken.size(); ++i)
    if (RiskRank(taken[i].risk) < RiskRank(taken[top].risk)) top = i;
  Result r;
  r.top = taken[top];
  r.more = static_cast<int>(taken.size()) - 1;
  // Must stay after the copy of the top finding and the count, since the move empties taken.
  r.all = std::move(taken);
  return r;
}

// Returns nullopt when the step needs no question, otherwise the findings. Each branch sets safe,
// adds findings, or both, and the end of the function settles the cases where the two don't yet
// give an answer.
std::optional<Result> Classify(std::string_view tool, std::string_view input, const Env& given) {
  base::Json obj = base::Json::object();
  bool too_deep = JsonDepth(input) > kMaxJsonDepth;
  if (!too_deep) {
    auto parsed = base::ParseJson(input);
    // On bad JSON or a non-object, obj stays an empty object, so lookups find no member and the
    // branches handle it as missing input.
    if (parsed && parsed->is_object()) obj = std::move(*parsed);
  }
  auto str = [&](const char* key) { return base::FindText(obj, key); };

  Env e = given;
  // Done before Rules is built, because its constructor derives start and cwd from e.cwd. With a
  // cwd of /p, a workdir of "sub" becomes /p/sub; a relative workdir without a cwd changes
  // nothing.
  if (auto wd = str("workdir"); wd && !wd->empty()) {
    std::string w = e.windows ? Replace(*wd, '\\', '/') : *wd;
    bool abs = w[0] == '/' || (e.windows && w.size() >= 3 && w[1] == ':' && w[2] == '/');
    if (abs) {
      e.cwd = e.Clean(w);
    } else if (!e.cwd.empty()) {
      std::string c = e.windows ? Replace(e.cwd, '\\', '/') : e.cwd;
      e.cwd = e.Clean(c + "/" + w);
    }
  }
  Rules r(std::move(e));
  // This finding alone rules out the nullopt answer at the end, whatever the branch below decides
  // from the empty object.
  if (too_deep) r.Add("unknown", "too deep");

  bool safe = false;
  bool shell = false;
  if (tool.empty()) {
    r.Add("unknown", "");
  } else if (tool == "LS" || tool == "Glob" || tool == "Grep" || tool == "Read") {
    auto p = str("file_path");
    if (!p) p = str("path");
    std::string path = p ? *p : r.start;
    safe = r.FileTool(path, !path.empty(), false);
    // A Glob pattern may itself lead out of the folder it is given.
    if (tool == "Glob") {
      if (auto pattern = str("pattern"); pattern && !pattern->empty()) {
        std::string pat = r.env.windows ? Replace(*pattern, '\\', '/') : *pattern;
        std::string base = GlobBase(pat);
        if (!r.env.Abs(base) && !StartsWith(base, "~")) base = path + (base.empty() ? "" : "/" + base);
        // FileTool stands before the && so that it runs, and records its finding, even when the
        // first check already failed.
        safe = r.FileTool(base, !base.empty(), false) && safe;
      }
    }
  } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    auto p = str("file_path");
    if (!p) p = str("notebook_path");
    safe = r.FileTool(p.value_or(""), p.has_value(), true);
  } else if (ShellTool(tool)) {
    shell = true;
    const base::Json* value = nullptr;
    auto it = obj.find("command");
    // A null command counts as absent, so cmd is tried next.
    if (it != obj.end() && !it->is_null()) {
      value = &*it;
    } else if (auto c = obj.find("cmd"); c != obj.end()) {
      value = &*c;
    }
    if (value && value->is_string()) {
      safe = r.Top(value->get<std::string>());
    } else if (value && value->is_array() && !value->empty() &&
               std::all_of(value->begin(), value->end(), [](const base::Json& v) { return v.is_string(); })) {
      std::vector<std::string> words;
      for (const auto& v : *value) words.push_back(v.get<std::string>());
      std::string first = ProgramName(words[0]);
      // ["bash","-lc","ls"] carries shell text in its third word, so that text is judged as a
      // command line. Other arrays are judged word by word.
      if (words.size() == 3 && (first == "bash" || first == "sh" || first == "zsh") &&
          (words[1] == "-c" || words[1] == "-lc")) {
        safe = r.Top(words[2]);
      } else {
        safe = r.TopWords(words);
      }
    } else {
      r.Add("unknown", "");
    }
  } else if (tool == "PowerShell") {
    std::string cmd = str("command").value_or("");
    size_t n = r.found.size();
    // The verdict is dropped on purpose: a PowerShell step is never passed silently. If the rules
    // found nothing, its first word is reported as "unlisted".
    r.Top(cmd);
    if (r.found.size() == n) {
      std::string_view t = TrimBlank(cmd);
      size_t end = t.find_first_of(" \t\r\n");
      std::string field(t.substr(0, end));
      if (field.empty()) {
        r.Add("unknown", "");
      } else {
        r.Add("unlisted", ProgramName(field));
      }
    }
    safe = false;
  } else if (tool == "apply_patch") {
    auto p = str("command");
    if (!p) p = str("input");
    if (!p) p = str("patch");
    safe = r.Patch(p.value_or(""));
  } else if (StartsWith(tool, "mcp__")) {
    safe = r.Mcp(tool);
  } else {
    r.Add("unlisted", std::string(tool));
  }

  // A command can pass the rules and still run in a folder outside the project, which is then
  // reported as a read. File tools don't need this, since FileTool has judged their path.
  if (shell && safe && r.found.empty() && !r.env.project.empty() && !r.start.empty() &&
      !r.InsideProject(r.start, false))
    r.Add("read", r.Display(r.start));
  if (safe && r.found.empty()) return std::nullopt;
  // Not safe, yet nothing recorded: without this, Answer would return nullopt, which means no
  // question.
  if (r.found.empty()) r.Add("unknown", "");
  return r.Answer();
}

FileCount Count(const std::string& path) {
  namespace fs = std::filesystem;
  FileCount out;
  std::error_code ec;
  auto st = fs::symlink_status(base::PathFromText(path), ec);
  // symlink_status doesn't follow links, so a link to a folder is returned as no folder with
  // nothing counted, like a missing path or a plain file.
  if (ec || !fs::is_directory(st)) return out;
  out.folder = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int64_t visits = 1;
  fs::recursive_directory_iterator it(base::PathFromText(path), fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    ++visits;
    // The clock is read only at every 256th visit to keep the walk cheap, so the 300 ms can be
    // overrun a little. Stopping here makes the count a lower bound.
    if (visits % 256 == 0 && std::chrono::steady_clock::now() > deadline) {
      out.at_least = true;
      break;
    }
    std::error_code sec;
    auto s = it->symlink_status(sec);
    // Folders are not counted themselves; links are counted as files, even those that lead to
    // folders.
    if (sec || fs::is_directory(s)) continue;
    // At 100000 the walk stops and at_least is set, even if that was the last file.
    if (++out.files >= 100000) {
      out.at_least = true;
      break;
    }
  }
  return out;
}

}  // namespace quillmere::agents::guard
