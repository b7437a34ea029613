// Tool risk rules: git work that can be thrown away or force-pushed, in-place
// edits, inline code, ssh, download outputs, patches and destructive SQL.
#include <map>
#include <set>

#include <re2/re2.h>

#include "agents/guard/options.h"
#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

// The search starts at index 1 so that the leading dash is skipped.
bool ClusterHas(std::string_view t, char c) { return Cluster(t) && t.find(c, 1) != std::string_view::npos; }

struct Interpreter {
  Set options;
  // Letters that make the next word code when they end a cluster, as c does in python -Bc; an
  // empty text turns this reading off.
  std::string letters;
};

// The result points to a static, so it stays valid and must not be freed. Null means that no
// inline code option is known for the program.
const Interpreter* InterpreterOf(const std::string& name) {
  static const Interpreter python{{"-c"}, "c"};
  static const Interpreter node{{"-e", "--eval", "-p", "--print"}, "ep"};
  static const Interpreter bun{{"-e", "--eval", "-p", "--print"}, ""};
  static const Interpreter ruby{{"-e"}, "e"};
  static const Interpreter perl{{"-e", "-E"}, "eE"};
  static const Interpreter php{{"-r"}, ""};
  if (IsPython(name)) return &python;
  if (name == "node") return &node;
  if (name == "bun") return &bun;
  if (name == "ruby") return &ruby;
  if (name == "perl") return &perl;
  if (name == "php") return &php;
  return nullptr;
}

// One git command as its rules read it: the words after the subcommand, read
// with that subcommand's options.
struct GitCall {
  // The references point to locals of Rules::Git, so a GitCall must not be kept after the rule it
  // is passed to returns.
  const std::string& sub;
  const Words& words;
  const std::vector<std::string>& rest;  // their texts
  const ReadWords& read;
  int depth;
};

// How git reads each subcommand's options: the options that take a value,
// and the long forms its letters stand for. A letter not listed here is read
// as a flag of its own, so an unknown cluster only ever shows more options.
const std::map<std::string, OptionSpec, std::less<>>& GitOptions() {
  // The value lists decide what counts as an operand: were -m missing under stash, the message in
  // \"git stash -m drop\" would become the first operand and match the \"git stash drop\" row.
  static const std::map<std::string, OptionSpec, std::less<>> kSpecs = {
      {"clean", {.values = {"-e", "--exclude"}, .means = {{"-f", {"--force"}}, {"-n", {"--dry-run"}}}}},
      {"branch",
       {.values = {"-u", "--set-upstream-to", "--sort", "--format", "--points-at", "--contains", "--no-contains",
                   "--merged", "--no-merged"},
        .means = {{"-d", {"--delete"}},
                  {"-D", {"--delete", "--force"}},
                  {"-f", {"--force"}},
                  {"-m", {"--move"}},
                  {"-M", {"--move", "--force"}},
                  {"-c", {"--copy"}},
                  {"-C", {"--copy", "--force"}}}}},
      {"switch",
       {.values = {"-c", "--create", "-C", "--force-create", "--orphan", "--conflict"},
        .means = {{"-f", {"--force"}}, {"-c", {"--create"}}, {"-C", {"--force-create"}}}}},
      {"checkout",
       {.values = {"-b", "-B", "--orphan", "--conflict", "--pathspec-from-file"}, .means = {{"-f", {"--force"}}}}},
      {"fetch",
       {.values = {"-j", "--jobs", "--depth", "--deepen", "--shallow-since", "--shallow-exclude", "-o",
                   "--server-option", "--upload-pack", "--negotiation-tip", "--filter", "--refmap",
                   "--submodule-prefix", "--recurse-submodules-default"},
        .means = {{"-p", {"--prune"}}, {"-P", {"--prune-tags"}}, {"-f", {"--force"}}}}},
      {"pull",
       {.values = {"-j", "--jobs", "--depth", "--deepen", "--shallow-since", "--shallow-exclude", "-o",
                   "--server-option", "--upload-pack", "--negotiation-tip", "--refmap", "-s", "--strategy", "-X",
                   "--strategy-option", "--cleanup"},
        .means = {{"-p", {"--prune"}}, {"-f", {"--force"}}}}},
      {"push",
       {.values = {"--repo", "--receive-pack", "--exec", "-o", "--push-option"},
        .means = {{"-f", {"--force"}}, {"-d", {"--delete"}}, {"-n", {"--dry-run"}}}}},
      {"worktree", {.values = {"-b", "-B", "--reason", "--expire"}, .means = {{"-f", {"--force"}}}}},
      {"update-ref", {.values = {"-m"}}},
      {"stash", {.values = {"-m", "--message", "--pathspec-from-file"}}},
      {"rebase",
       {.values = {"-x", "--exec", "--onto", "-s", "--strategy", "-X", "--strategy-option", "-C"},
        .means = {{"-x", {"--exec"}}}}},
      {"difftool", {.values = {"-x", "--extcmd", "-t", "--tool"}, .means = {{"-x", {"--extcmd"}}}}},
  };
  return kSpecs;
}

// A git command that throws work away, as a row: one option of each group
// given, none of the unless options, the first operand or some operand as
// named ("x*": any text beginning with x). Options are named by the long
// form they stand for (-f and the f of -fd are "--force"). The first row of
// a subcommand that matches is the finding, unless it has more.
struct GitRow {
  std::string_view sub;
  // Every group must be met, and any one name meets its group: names within a group are
  // alternatives, while separate groups add up.
  std::vector<std::vector<std::string_view>> all = {};
  std::vector<std::string_view> unless = {};
  std::string_view first = {};
  std::vector<std::string_view> named = {};
  std::string_view label = {};
  // Lets later rows of the subcommand be tried too, so \"git switch -f -C x\" gives both of its
  // findings.
  bool more = false;
};

// Order matters because the first match normally ends the search. The -D, -M and -C rows stand
// before the plain --force row; otherwise \"git branch -D x\", read as --delete and --force, would
// be reported as \"git branch -f\".
const std::vector<GitRow>& GitTable() {
  static const std::vector<GitRow> kRows = {
      {.sub = "clean", .all = {{"--force"}}, .unless = {"--dry-run"}, .label = "git clean"},
      {.sub = "reset", .all = {{"--hard"}}, .label = "git reset --hard"},
      {.sub = "stash", .first = "drop", .label = "git stash drop"},
      {.sub = "stash", .first = "clear", .label = "git stash clear"},
      {.sub = "branch", .all = {{"--delete"}, {"--force"}}, .label = "git branch -D"},
      // Moving or copying with force resets the branch of the new name.
      {.sub = "branch", .all = {{"--move"}, {"--force"}}, .label = "git branch -M"},
      {.sub = "branch", .all = {{"--copy"}, {"--force"}}, .label = "git branch -C"},
      {.sub = "branch", .all = {{"--force"}}, .label = "git branch -f"},
      {.sub = "switch", .all = {{"--force", "--discard-changes"}}, .label = "git switch -f", .more = true},
      {.sub = "switch", .all = {{"--force-create"}}, .label = "git switch -C"},
      {.sub = "worktree", .all = {{"-B"}}, .first = "add", .label = "git worktree add -B"},
      {.sub = "update-ref", .named = {"refs/heads/*", "HEAD"}, .label = "git update-ref"},
      {.sub = "filter-repo", .label = "git filter-repo"},
      {.sub = "filter-branch", .label = "git filter-branch"},
  };
  return kRows;
}

// Groups the rows by subcommand in table order. The pointers stay valid because the table is a
// static that is never changed.
const std::map<std::string, std::vector<const GitRow*>, std::less<>>& GitRows() {
  static const auto kBySub = [] {
    std::map<std::string, std::vector<const GitRow*>, std::less<>> by;
    for (const GitRow& row : GitTable()) by[std::string(row.sub)].push_back(&row);
    return by;
  }();
  return kBySub;
}

bool TextIs(std::string_view t, std::string_view spec) {
  if (EndsWith(spec, "*")) return StartsWith(t, spec.substr(0, spec.size() - 1));
  return t == spec;
}

// One option can meet two groups through its names, as -D does with --delete and --force. An empty
// list gives false, so a row without unless options is not held back.
bool GivenAny(const ReadWords& read, const std::vector<std::string_view>& names) {
  for (const Option& o : read.options)
    for (const std::string& n : o.names)
      for (std::string_view want : names)
        if (n == want) return true;
  return false;
}

// A row with no conditions matches on its subcommand alone, as filter-repo does, so leave them out
// only where every use of the subcommand should count.
bool Matches(const GitRow& row, const GitCall& c) {
  const Words& operands = c.read.operands;
  if (!row.first.empty() && (operands.empty() || operands[0].text != row.first)) return false;
  if (!row.named.empty()) {
    bool named = false;
    for (const Word& w : operands)
      for (std::string_view spec : row.named) named |= TextIs(w.text, spec);
    if (!named) return false;
  }
  for (const auto& group : row.all)
    if (!GivenAny(c.read, group)) return false;
  return !GivenAny(c.read, row.unless);
}

// Options whose value is a command text git runs.
const std::map<std::string, std::string_view, std::less<>> kGitTexts = {{"rebase", "--exec"}, {"difftool", "--extcmd"}};

// The subcommands whose rules need more than a row.
using GitRule = void (*)(Rules&, const GitCall&);

void Push(Rules& r, const GitCall& c) {
  const Words& pos = c.read.operands;
  bool forced = Given(c.read, {"--force", "--mirror", "--delete", "--prune", "--force-with-lease"});
  // The refspecs follow the remote, unless --repo named it.
  const size_t refs = Given(c.read, {"--repo"}) ? 0 : 1;
  // A refspec can force by itself: \"+main\" overwrites the remote branch and \":old\" deletes it,
  // with no option given.
  for (size_t k = refs; k < pos.size(); ++k)
    if (StartsWith(pos[k].text, "+") || StartsWith(pos[k].text, ":")) forced = true;
  if (!forced) return;
  std::string what;
  // The finding is named after the last refspec: \"+main:refs/heads/release\" loses its plus, then
  // all up to the last colon, then the 11 characters of \"refs/heads/\", leaving \"release\". With
  // no refspec, or a dynamic one, the name stays empty.
  if (pos.size() > refs && !pos.back().dynamic) {
    what = pos.back().text;
    if (StartsWith(what, "+")) what.erase(0, 1);
    size_t colon = what.rfind(':');
    if (colon != std::string::npos) what = what.substr(colon + 1);
    if (StartsWith(what, "refs/heads/")) what = what.substr(11);
  }
  r.Add("forcePush", what);
}

// A refspec forced with "+", or with --force, resets the local ref it names;
// with --prune, one that maps into local branches or tags deletes those the
// remote lacks. --prune-tags deletes such local tags whatever the refspecs,
// since the settings may turn pruning on.
void Fetch(Rules& r, const GitCall& c) {
  bool force = Given(c.read, {"--force"});
  bool prune = Given(c.read, {"--prune", "--prune-tags"});
  if (Given(c.read, {"--prune-tags"})) r.Add("discard", "git " + c.sub + " --prune-tags");
  const Words& pos = c.read.operands;
  for (size_t k = 1; k < pos.size(); ++k) {
    const std::string& spec = pos[k].text;
    bool mapped = spec.find(':') != std::string::npos;
    // Each refspec gives at most one finding. With --force it needs a colon to count: \"git fetch
    // -f origin main\" adds nothing, while \"git fetch -f origin main:dev\" adds \"git fetch
    // main:dev\".
    if (StartsWith(spec, "+") || (force && mapped)) {
      r.Add("discard", "git " + c.sub + " " + spec);
    } else if (prune && mapped && (Contains(spec, "refs/heads/") || Contains(spec, "refs/tags/"))) {
      r.Add("discard", "git " + c.sub + " --prune " + spec);
    }
  }
}

void Restore(Rules& r, const GitCall& c) {
  ParsedFlags p = ParseFlags("git restore", c.words);
  // Only a restore known to touch the index alone gives no finding: staged without worktree, and
  // nothing left in bad. A plain \"git restore a.txt\" writes over the working file and so counts.
  bool index_only = p.bad.empty() && (p.seen.count("staged") || p.seen.count("S")) && !p.seen.count("worktree") &&
                    !p.seen.count("W");
  if (!index_only) r.Add("discard", "git restore");
}

void Checkout(Rules& r, const GitCall& c) {
  const ReadWords& read = c.read;
  bool dot = false;
  for (const Word& w : read.operands) dot |= w.text == ".";
  if (read.dashed > 0 || dot || Given(read, {"--force"})) {
    r.Add("discard", "git checkout");
    return;
  }
  // -B resets a branch that already exists, while -b refuses to and so loses no commits.
  if (Given(read, {"-B"})) {
    r.Add("discard", "git checkout -B");
    return;
  }
  // With -b the operands give a new branch's start point, so the file lookup below is skipped.
  // This return must follow the --force test, since \"git checkout -f -b x\" still throws changes
  // away.
  if (Given(read, {"-b"})) return;
  // A file named after the branch or commit is restored over its changes.
  for (const Word& w : read.operands) {
    if (w.dynamic) continue;
    auto p = r.Resolve(w.text);
    if (p && r.env.Exists(*p)) {
      r.Add("discard", "git checkout");
      return;
    }
  }
}

// submodule foreach runs its text in a shell.
void Submodule(Rules& r, const GitCall& c) {
  const std::vector<std::string>& rest = c.rest;
  for (size_t k = 0; k < rest.size(); ++k) {
    // Options after foreach belong to git and are skipped; the rest is joined into one text.
    // \"submodule foreach --recursive git clean -f\" hands \"git clean -f\" to List, one level
    // deeper.
    if (rest[k] != "foreach") continue;
    size_t j = k + 1;
    while (j < rest.size() && StartsWith(rest[j], "-")) ++j;
    std::vector<std::string> text(rest.begin() + static_cast<long>(std::min(j, rest.size())), rest.end());
    r.List(Join(text, " "), c.depth + 1);
    return;
  }
}

// bisect run runs its command.
void Bisect(Rules& r, const GitCall& c) {
  for (size_t k = 0; k < c.rest.size(); ++k) {
    if (c.rest[k] != "run" || k + 1 >= c.rest.size()) continue;
    Cmd run;
    // The words are copied rather than their texts, so that what a Word carries beside its text,
    // such as dynamic, reaches the command rules. \"bisect run make test\" is judged as \"make
    // test\".
    run.words.assign(c.words.begin() + static_cast<long>(k) + 1, c.words.end());
    r.Command(run, false, c.depth + 1);
    return;
  }
}

void FilterBranch(Rules& r, const GitCall& c) {
  // In --tree-filter 'rm a' the next word is the script, so \"rm a\" goes to List. The loop stops
  // one short of the end because a filter option in last place has no script to read.
  for (size_t k = 0; k + 1 < c.rest.size(); ++k)
    if (StartsWith(c.rest[k], "--") && EndsWith(c.rest[k], "-filter")) r.List(c.rest[k + 1], c.depth + 1);
}

const std::map<std::string, GitRule, std::less<>> kGitRules = {
    {"push", Push},       {"fetch", Fetch},         {"pull", Fetch},   {"restore", Restore},
    {"checkout", Checkout}, {"submodule", Submodule}, {"bisect", Bisect}, {"filter-branch", FilterBranch}};

}  // namespace

// Works in steps that add up: settings given with -c, table rows, options that carry a command,
// then the subcommand's own rule. One call can therefore give several findings. Text that git
// would run goes to List with depth + 1.
void Rules::Git(const Words& args, int depth) {
  std::vector<std::string> texts = Texts(args);
  size_t idx = GitSubcommand(texts);
  // Settings given with -c whose values git runs as commands.
  for (size_t k = 0; k + 1 < idx && k + 1 < texts.size(); ++k) {
    // Only words before the subcommand are looked at, because a later -c is the subcommand's own
    // option, as in \"git switch -c x\".
    if (texts[k] != "-c") continue;
    const std::string& kv = texts[k + 1];
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Git ignores case in section and key names, so the entries of kCommands must stay in lower
    // case for the lookup to work.
    std::string key = LowerAscii(kv.substr(0, eq));
    std::string value = kv.substr(eq + 1);
    static const Set kCommands = {"core.pager", "core.editor", "core.sshcommand", "sequence.editor", "diff.external",
                                  "core.fsmonitor", "gpg.program", "credential.helper"};
    bool alias = StartsWith(key, "alias.") && StartsWith(value, "!");
    bool filter = StartsWith(key, "filter.") || (StartsWith(key, "pager.") && !value.empty());
    // The leading \"!\" marks a shell command and is cut off: alias.x=!rm a hands \"rm a\" to
    // List.
    if (kCommands.count(key) || alias || filter) List(alias || StartsWith(value, "!") ? value.substr(1) : value, depth + 1);
  }
  // This exit stands after the -c loop, so those settings are judged before a missing subcommand
  // ends the method.
  if (idx >= texts.size()) return;
  const std::string& sub = texts[idx];
  Words rest_words(args.begin() + static_cast<long>(idx) + 1, args.end());
  std::vector<std::string> rest = Texts(rest_words);
  static const OptionSpec kNoSpec;
  const auto spec = GitOptions().find(sub);
  // A subcommand without a spec is read with an empty one, because rows such as \"git reset
  // --hard\" still need its options.
  const ReadWords read = ReadOptions(spec != GitOptions().end() ? spec->second : kNoSpec, rest_words);
  const GitCall call{sub, rest_words, rest, read, depth};
  if (auto it = GitRows().find(sub); it != GitRows().end()) {
    for (const GitRow* row : it->second) {
      if (!Matches(*row, call)) continue;
      Add("discard", std::string(row->label));
      if (!row->more) break;
    }
  }
  // Options whose values git runs as commands.
  if (auto it = kGitTexts.find(sub); it != kGitTexts.end())
    for (const Option& o : read.options)
      if (o.value && o.names[0] == it->second) List(o.value->text, depth + 1);
  if (auto it = kGitRules.find(sub); it != kGitRules.end()) it->second(*this, call);
}

void Rules::InPlace(const std::string& name, const Words& args) {
  bool in_place = false;
  for (const Word& w : args) {
    const std::string& t = w.text;
    if (StartsWith(t, "-i") || StartsWith(t, "--in-place")) in_place = true;
    if (Cluster(t) && t.find('i', 1) != std::string::npos &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return IsAsciiLetter(static_cast<unsigned char>(c)); }))
      in_place = true;
  }
  // The option may come after the files, so all words are searched for it before any file is
  // judged.
  if (!in_place) return;
  bool perl = name == "perl";
  Set script = perl ? Set{"-e", "-E"} : Set{"-e", "-f", "--expression", "--file"};
  bool given = false;
  bool ended = false;
  Words operands;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (!ended && t == "--") {  // every word after it is an operand
      ended = true;
      continue;
    }
    if (ended) {
      if (!t.empty()) operands.push_back(args[k]);
      continue;
    }
    // The word after such an option is the script or its file, so it is skipped and never becomes
    // an operand.
    if (script.count(t)) {
      given = true;
      ++k;
      continue;
    }
    // An empty word is no operand, so the separate suffix in sed -i '' s/a/b/ f.txt does not take
    // the script's place as the first one.
    if (!t.empty() && t[0] != '-') {
      operands.push_back(args[k]);
      continue;
    }
    // A script attached to its option (-es/a/b/, --expression=...) or
    // carried by a cluster: the first operand is then a file, not the script.
    if (perl ? (Cluster(t) && (t.find('e', 1) != std::string::npos || t.find('E', 1) != std::string::npos))
             : (StartsWith(t, "--expression") || StartsWith(t, "--file") ||
                (Cluster(t) && (t.find('e', 1) != std::string::npos || t.find('f', 1) != std::string::npos))))
      given = true;
  }
  // In sed -i s/a/b/ f.txt the first operand is the script, so it is removed and f.txt is judged.
  // With -e s/a/b/ the first operand is already a file and must stay.
  if (!given && !operands.empty()) operands.erase(operands.begin());
  for (const Word& w : operands) Outside(w);
}

// Returns the first code text found, or nothing when the program is not known here or no code
// follows its option. Deno is handled apart because it takes code through a subcommand.
std::optional<std::string> Rules::InlineCode(const std::string& name, const Words& args) {
  if (name == "deno") {
    for (size_t k = 0; k + 1 < args.size(); ++k)
      if (args[k].text == "eval") return args[k + 1].text;
    return std::nullopt;
  }
  const Interpreter* in = InterpreterOf(name);
  if (!in) return std::nullopt;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (StartsWith(t, "--")) {
      size_t eq = t.find('=');
      if (eq != std::string::npos && in->options.count(t.substr(0, eq))) return t.substr(eq + 1);
    }
    if (in->options.count(t)) {
      if (k + 1 < args.size()) return args[k + 1].text;
      continue;
    }
    // In node -pe x the final e makes the next word the code. The length test leaves two-character
    // options to the lookup above.
    if (Cluster(t) && t.size() >= 3 && !in->letters.empty() && in->letters.find(t.back()) != std::string::npos &&
        k + 1 < args.size())
      return args[k + 1].text;
    // Code attached to its option, as python -c'...' and ruby -e'...' take it.
    for (const std::string& o : in->options)
      if (o.size() == 2 && t.size() > 2 && StartsWith(t, o) && name != "node" && name != "bun") return t.substr(2);
  }
  return std::nullopt;
}

// The external linker go's -ldflags names (also behind a package pattern,
// "all=-extld=..."): a program of the caller's choice.
void Rules::GoTools(const Words& args) {
  // Drops an opening quote and cuts at the next blank or quote, so \"'/opt/ld' -v\" gives /opt/ld.
  // If nothing is left, a finding is still added, under the name \"go\".
  auto program = [&](std::string_view value) {
    std::string v(TrimBlank(value));
    if (!v.empty() && (v[0] == '\'' || v[0] == '"')) v = v.substr(1);
    v = v.substr(0, v.find_first_of(" \t'\""));
    if (v.empty()) {
      Add("code", "go");
      return;
    }
    // Only a value with a path separator is resolved, since a bare name is not a path relative to
    // the current folder. One that does not resolve is shown by its program name.
    auto r = v.find('/') != std::string::npos || (env.windows && v.find('\\') != std::string::npos) ? Resolve(v)
                                                                                                  : std::nullopt;
    Add("code", r ? Display(*r) : ProgramName(v));
  };
  for (size_t k = 0; k < args.size(); ++k) {
    std::string t = args[k].text;
    // Go takes one or two dashes alike, so --ldflags becomes -ldflags before the comparison.
    if (StartsWith(t, "--")) t.erase(0, 1);
    size_t eq = t.find('=');
    std::string name = t.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = t.substr(eq + 1);
    } else if (k + 1 < args.size()) {
      value = args[k + 1].text;
    }
    if (!value) continue;
    if (name == "-ldflags" || name == "-gcflags" || name == "-asmflags") {
      std::string_view flags = ToolFlagsOf(*value);
      // Both spellings end in \"=\" or a space, which keeps -extldflags from being taken for
      // -extld; it has its own test below.
      for (std::string_view opt : {"-extld=", "-extld "}) {
        size_t at = flags.find(opt);
        if (at != std::string_view::npos) program(flags.substr(at + opt.size()));
      }
      if (Contains(flags, "-extldflags")) Add("code", "go " + name.substr(1));
    }
  }
}

// Skips the options to reach the host, two words for those that take a value and one for the rest.
// In \"ssh -p 22 me@box ls\", -p and 22 are passed over, \"me@\" is cut off and \"box\" is
// reported.
void Rules::Remote(const Words& args) {
  static const Set kValue = {"-i", "-p", "-l", "-o", "-F", "-J", "-L", "-R", "-D", "-W", "-b",
                             "-c", "-e", "-m", "-O", "-Q", "-S", "-w", "-E", "-B", "-I"};
  size_t k = 0;
  while (k < args.size() && StartsWith(args[k].text, "-")) k += kValue.count(args[k].text) ? 2 : 1;
  if (k >= args.size() || args[k].dynamic) return;
  std::string host = args[k].text;
  if (StartsWith(host, "ssh://")) host = host.substr(6);
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (!StartsWith(host, "[")) {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  if (!host.empty()) Add("remote", host);
}

void Rules::FetchOutput(const Words& args, const std::vector<std::string>& options, char letter) {
  auto is_option = [&](std::string_view t) {
    for (const std::string& o : options)
      if (o == t) return true;
    return false;
  };
  for (size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    const std::string& t = w.text;
    std::optional<Word> target;
    size_t eq = t.find('=');
    if (is_option(t)) {
      if (k + 1 < args.size()) target = args[k + 1];
    } else if (eq != std::string::npos && is_option(t.substr(0, eq))) {
      Word v = Word::Plain(t.substr(eq + 1));
      // The part cut from a dynamic word must stay marked as dynamic, or Outside would be given it
      // as a plain word.
      v.dynamic = w.dynamic;
      target = v;
    } else if (ClusterHas(t, letter)) {
      // Any cluster naming the output letter: the text after it is the file
      // (-oout.html, -sSLofile), else the next word.
      size_t at = t.find(letter, 1);
      if (at + 1 < t.size()) {
        Word v = Word::Plain(t.substr(at + 1));
        v.dynamic = w.dynamic;
        target = v;
      } else if (k + 1 < args.size()) {
        target = args[k + 1];
      }
    }
    // \"-\" stands for standard output, so there is no file to judge.
    if (target && target->text != "-") Outside(*target);
  }
}

// Judges only the file headers of a patch. True means that at least one header was found and each
// of them passed. A failed header does not end the loop, so findings for later files are added
// too.
bool Rules::Patch(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char32_t r : Runes(text)) {
    // Breaks on several Unicode line ends besides the line feed, so a header that follows any of
    // them still starts a line of its own.
    if (r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029) {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      AppendRune(cur, r);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  bool safe = true;
  int count = 0;
  for (const std::string& line : lines) {
    std::string_view l = line;
    std::string_view rest;
    bool write = false, del = false;
    for (std::string_view p : {"*** Add File: ", "*** Update File: ", "*** Move to: "}) {
      if (StartsWith(l, p)) {
        rest = l.substr(p.size());
        write = true;
      }
    }
    if (StartsWith(l, "*** Delete File: ")) {
      rest = l.substr(17);
      del = true;
    }
    if (!write && !del) continue;
    ++count;
    std::string path(TrimBlank(rest));
    if (write) {
      if (!FileTool(path, true, true)) safe = false;
      continue;
    }
    auto r = Resolve(path);
    // An empty or unresolvable path cannot be placed inside or outside the project, so it is
    // reported as unknown.
    if (path.empty() || !r) {
      Add("unknown", "");
      safe = false;
      continue;
    }
    if (InsideProject(*r, true)) continue;
    safe = false;
    // The order runs from the most specific kind to the least: the guard's own path, a protected
    // one, then a plain delete. A path gets only the first that fits.
    if (IsGuardPath(*r)) {
      Add("guard", Display(*r));
    } else if (std::string kind = ProtectedKind(*r); !kind.empty()) {
      Add(kind, Display(*r));
    } else {
      AddPath("delete", Display(*r), *r);
    }
  }
  if (count == 0) {
    Add("unknown", "");
    return false;
  }
  return safe;
}

// Needs both a destructive statement and a database shell among the programs. For psql -c \"DROP
// TABLE t\" the finding names psql; with only echo in programs, the same text adds nothing.
void Rules::Sql(std::string_view text) {
  static const RE2* kDestructive = [] {
    RE2::Options o;
    // Latin-1 treats each byte as one character, so text that is not valid UTF-8 can still match.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // The gap between the words may be a line break, and the word boundaries keep \"truncated\"
    // from matching. The object is never deleted, so it stays usable until the process ends.
    return new RE2(R"((?i)\b(drop[ \t\r\n]+(database|schema|table|index|view)|truncate|delete[ \t\r\n]+from)\b)", o);
  }();
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *kDestructive)) return;
  static const Set kShells = {"psql",   "mysql",    "mariadb", "sqlite3", "sqlcmd", "clickhouse", "clickhouse-client",
                              "duckdb", "cockroach", "mongosh", "mongo",   "bq",     "snowsql",
                              // Frameworks' commands that start the project's database shell.
                              "manage.py dbshell", "rails dbconsole"};
  for (const std::string& p : programs) {
    if (kShells.count(p)) {
      Add("database", p);
      return;
    }
  }
}

}  // namespace quillmere::agents::guard
