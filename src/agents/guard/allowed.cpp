// Clearly-safe rules per program: which programs, with which options and
// operands, only read or write safe ground and run nothing unknown.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

// Decides whether one program call may pass: an empty result lets it through, and a Finding says
// why it does not. Rules::Allowed is the way in. It builds the fallback finding, has most
// programs' words gated against their flag specs, packs the result into a Call and looks the
// program's rule up by name in one table. The rules then ask the shared Rules object about paths,
// links and project code. Control can come back in, as when node runs an installed tool and
// Allowed judges that tool's own words.
const Set kOwnForm = {"git", "npm", "pnpm", "yarn", "bun", "npx", "bunx", "pnpx", "uv", "go", "gh",
                      "docker", "sed", "gsed", "perl", "chmod", "cd", "export", "source", ".", "node",
                      "terraform", "tofu", "awk", "gawk", "mawk", "nawk", "bash", "sh", "zsh", "dash"};
// A word starting with @ makes Allowed return the fallback finding for these names. Such a word
// can stand for a file of further arguments, which would reach the program without having passed
// the flag gate.
const Set kAtFile = {"pytest", "py.test", "mypy",    "tsc",   "ruff",   "clang-format", "ktlint",
                     "swiftformat", "rubocop", "rspec", "phpunit", "strings"};
const Set kReaders = {"ls", "cat", "head", "tail", "wc", "stat", "file", "du", "tree", "sort", "uniq", "cut", "diff", "cmp",
                      "realpath", "readlink", "less", "more", "bat", "column", "nl", "tac", "rev", "strings", "od", "hexdump", "xxd"};
const Set kCheckers = {"tsc", "eslint", "jest", "vitest", "mocha", "prettier", "ruff", "black", "isort", "flake8", "mypy", "pyright",
                       "gofmt", "goimports", "golangci-lint", "clang-format", "swiftformat", "swiftlint", "ktlint", "rubocop",
                       "rspec", "phpunit", "pytest", "py.test"};
// These load their operands as code, so Checkers sends each operand through CodeInside instead of
// Paths. The set is consulted only inside the Checkers rule, so a name added here has to be in
// kCheckers as well to have an effect.
const Set kRunners = {"mocha", "jest", "vitest", "pytest", "py.test", "rspec", "phpunit"};
// Checkers whose settings found in the folder they run in may be code.
const Set kConfigCode = {"eslint", "prettier", "mypy", "golangci-lint", "rubocop"};
// The row for this set lets a call through once its flags have passed the gate. arch, hostname,
// date and ps are listed here too, but their own rows stand earlier in AllowedTable and win. A new
// exception for one of these names must also go above the kInfo row.
const Set kInfo = {"echo", "printf", "pwd", "true", "false", ":", "sleep", "date", "whoami", "uname", "which", "basename",
                   "dirname", "tr", "ps", "pgrep", "uptime", "hostname", "id", "nproc", "sw_vers", "arch", "df"};
const Set kAwk = {"awk", "gawk", "mawk", "nawk"};
const Set kShells = {"bash", "sh", "zsh", "dash"};
// Build settings xcodebuild may be given as NAME=value. An assignment to a name outside this set
// makes the Xcodebuild rule return the fallback finding.
const Set kXcode = {"CODE_SIGNING_ALLOWED", "CODE_SIGNING_REQUIRED", "CODE_SIGN_IDENTITY", "ONLY_ACTIVE_ARCH", "ARCHS",
                    "SWIFT_TREAT_WARNINGS_AS_ERRORS", "GCC_TREAT_WARNINGS_AS_ERRORS", "COMPILER_INDEX_STORE_ENABLE",
                    "ENABLE_TESTABILITY", "DEVELOPMENT_TEAM", "SWIFT_VERSION", "IPHONEOS_DEPLOYMENT_TARGET",
                    "MACOSX_DEPLOYMENT_TARGET", "SUPPORTED_PLATFORMS", "SDKROOT", "ENABLE_USER_SCRIPT_SANDBOXING",
                    "DEBUG_INFORMATION_FORMAT"};
// For these the program name alone says too little, so Label adds the subcommand: "git push"
// rather than "git".
const Set kLabelled = {"git", "npm", "pnpm", "yarn", "bun", "npx", "bunx", "pnpx", "go", "cargo", "swift", "uv", "docker",
                       "kubectl", "gh", "brew", "pip", "pip3", "apt", "apt-get", "systemctl", "launchctl", "defaults",
                       "terraform", "helm", "gcloud", "az", "aws", "firebase", "vercel", "wrangler", "fly", "flyctl",
                       "heroku", "xcrun", "fastlane", "dotnet", "pod", "gem", "rustup", "make", "docker-compose"};

// Turns rspec's file:line form into the file, so that the path can be judged:
// "spec/a_spec.rb:12:30" becomes "spec/a_spec.rb". The group repeats up to the end of the text, so
// one Replace takes off all the trailing numbers.
std::string StripLineNumber(const std::string& t) {
  static const RE2 kSuffix("(:[0-9]+)+$");
  std::string out = t;
  RE2::Replace(&out, kSuffix, "");
  return out;
}

// Says whether the checker would change the files it is given; Checkers then has Paths judge them
// as writes instead of reads. The options in this first list settle it for whatever checker is
// named, before the per-program cases below.
bool CheckerWrites(const std::string& name, const Words& ops, const ParsedFlags& p) {
  for (const char* o : {"write", "w", "fix", "i", "in-place", "a", "A", "autocorrect", "autocorrect-all"})
    if (p.seen.count(o)) return true;
  // ruff format rewrites files without an option asking for it, so the subcommand itself counts as
  // writing. That holds for "ruff format --check" too, which is judged as a write.
  if (name == "ruff") {
    if (!ops.empty() && ops[0].text == "format") return true;
    if (auto it = p.values.find("config"); it != p.values.end())
      for (const Word& v : it->second)
        if (InlineFix(v.text)) return true;
  }
  // These three rewrite files by default, so the test is turned round: they count as writing
  // unless an option asks for a check or a diff.
  if (name == "black" || name == "isort" || name == "swiftformat") {
    for (const char* o : {"check", "diff", "lint", "c", "check-only"})
      if (p.seen.count(o)) return false;
    return true;
  }
  return false;
}

// Tells whether the pattern came through an option. If it did, the first operand is a file to be
// judged; if not, it is the pattern and Search drops it. egrep and fgrep share grep's flag spec,
// and a name without a spec gets an empty one, with which no short option is recognised.
bool PatternGiven(const std::string& name, const std::vector<std::string>& texts) {
  const std::string key = (name == "egrep" || name == "fgrep") ? "grep" : name;
  static const FlagSpec kEmpty;
  auto it = FlagSpecs().find(key);
  const FlagSpec& spec = it == FlagSpecs().end() ? kEmpty : it->second;
  for (const std::string& t : texts) {
    if (t == "--") break;
    if (t == "--regexp" || t == "--file" || StartsWith(t, "--regexp=") || StartsWith(t, "--file=")) return true;
    // Walks a cluster of short options letter by letter. In "-ie", i is a plain flag and is passed
    // over, then e is found and the pattern is known to be given.
    if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      for (char c : t.substr(1)) {
        auto k = spec.short_flags.find(static_cast<unsigned char>(c));
        if (k == spec.short_flags.end() || k->second == kKindFlag) continue;
        if (c == 'e' || c == 'f') return true;
        // A letter that takes a value swallows the rest of the word. In "-tfoo", when t takes a
        // value, "foo" belongs to it; without this stop the f would be read as -f and a real
        // pattern would be judged as a file.
        break;
      }
    }
  }
  return false;
}

// A jq program that reads the environment: the env builtin or $ENV (a
// field named env, .env, is data).
bool JqReadsEnvironment(std::string_view program) {
  // The character before env must not be a dot, a dollar sign or part of a name, and the one after
  // must not continue the name. So "env | .PATH" matches, while ".env" and "environment" do not.
  static const RE2 kEnv(R"((^|[^.$A-Za-z0-9_])env([^A-Za-z0-9_]|$)|\$ENV([^A-Za-z0-9_]|$))");
  return RE2::PartialMatch(re2::StringPiece(program.data(), program.size()), kEnv);
}

// A docker inspect format that prints no environment: literal text and
// plain field paths, none of them an Env or a whole Config.
bool PlainInspectFormat(std::string_view format) {
  static const RE2 kField(R"(\{\{\s*((?:\.[A-Za-z][A-Za-z0-9]*)+)\s*\}\})");
  re2::StringPiece in(format.data(), format.size());
  std::string field;
  // Each plain field is checked as it is consumed. The added dot makes a final Env match as a
  // whole step: ".Config.Env" becomes ".config.env." and is refused, while ".Environment" gives
  // ".environment." and is not. The ending test refuses ".Config" and also ".HostConfig".
  while (RE2::FindAndConsume(&in, kField, &field)) {
    std::string l = LowerAscii(field);
    if (Contains(l + ".", ".env.") || EndsWith(l, "config")) return false;
  }
  std::string literal(format);
  // With the plain fields removed, a brace that is left belongs to some other template action.
  // "{{.State.Status}}" leaves nothing and passes; "{{json .}}" is not a plain field, stays in the
  // text and is refused.
  RE2::GlobalReplace(&literal, kField, "");
  return literal.find_first_of("{}") == std::string::npos;
}

// ps's BSD-style option words (letters only): "e" shows every process's
// environment.
bool PsShowsEnvironment(const Words& ops) {
  // Words that are not all letters, such as a process id, are passed over. "aux" has no e and
  // passes, "auxe" does not.
  for (const Word& o : ops) {
    bool letters = !o.text.empty() && std::all_of(o.text.begin(), o.text.end(), [](char c) {
      return IsAsciiLetter(static_cast<unsigned char>(c));
    });
    if (letters && o.text.find('e') != std::string::npos) return true;
  }
  return false;
}

// Asking for more words than there are gives an empty list, so callers can drop a subcommand or
// pattern without checking the length first.
Words Drop(const Words& w, size_t n) { return n >= w.size() ? Words{} : Words(w.begin() + static_cast<long>(n), w.end()); }

}  // namespace

bool IsChecker(std::string_view name) { return kCheckers.count(name) > 0; }

// Reduces a pytest test id to its file: "tests/a.py::test_x[b-1]" loses the bracket part, then
// everything from "::" on, leaving "tests/a.py". A text with neither comes back whole. A bracket
// without "::" before it, or without a closing one at the end, gives no file, and the caller then
// returns its fallback.
std::optional<std::string> PytestFile(std::string_view text) {
  std::string t(text);
  size_t b = t.find('[');
  if (b != std::string::npos) {
    if (!EndsWith(t, "]") || t.substr(0, b).find("::") == std::string::npos) return std::nullopt;
    t = t.substr(0, b);
  }
  size_t c = t.find("::");
  if (c == std::string::npos) return t;
  std::string after = t.substr(c + 2);
  // What follows "::" is dropped and not judged as a path, so a slash, a backslash or ".." in it
  // makes the whole id unreadable rather than being silently lost.
  if (after.find_first_of("/\\") != std::string::npos || Contains(after, "..")) return std::nullopt;
  return t.substr(0, c);
}

// Names the call for a finding. git goes through GitSubcommand; the others take their first word
// that does not start with a dash, so "npm run build" becomes "npm run". With no such word the
// program's name stands alone.
std::string Rules::Label(const std::string& name, const Words& words) const {
  if (!kLabelled.count(name)) return name;
  std::string sub;
  if (name == "git") {
    std::vector<std::string> texts = Texts(words);
    size_t i = GitSubcommand(texts);
    if (i < texts.size()) sub = texts[i];
  } else {
    for (const Word& w : words)
      if (!StartsWith(w.text, "-")) {
        sub = w.text;
        break;
      }
  }
  return sub.empty() ? name : name + " " + sub;
}

namespace {

// One program's words as its clearly-safe rule reads them.
struct Call {
  // The four references point at arguments and locals of Rules::Allowed, so a Call must not be
  // kept after its rule returns.
  const std::string& name;
  const Words& words;
  const ParsedFlags& p;  // its flags, when its words are gated by flags.json
  const Finding& fb;     // the finding when it is not clearly safe
  const Words& ops() const { return p.operands; }
  // Gives "" past the last operand, so rules can compare a subcommand without checking the count.
  std::string op(size_t i) const { return i < p.operands.size() ? p.operands[i].text : std::string(); }
  const std::vector<std::string>& texts() const {
    if (!texts_) texts_ = Texts(words);
    return *texts_;
  }
  // Filled on the first call of texts() and reused after that; it is mutable because rules get the
  // Call as const.
  mutable std::optional<std::vector<std::string>> texts_;
};
using AllowedRule = MaybeFinding (*)(Rules&, const Call&);

MaybeFinding Readers(Rules& r, const Call& c) {
  const std::string& name = c.name;
  const Words& ops = c.ops();
  // A word starting with "+" is a command that less or more carries out on opening the file, not a
  // file name, so it is not left to the path check.
  if (name == "less" || name == "more")
    for (const Word& o : ops)
      if (StartsWith(o.text, "+")) return c.fb;
  // The second operand of xxd and uniq is the file they write. It is judged as a write and noted
  // through Wrote before the general check below, which would treat it as one more file to read.
  if ((name == "xxd" || name == "uniq") && ops.size() >= 2) {
    if (auto f = r.Paths({ops[1]}, false, false)) return f;
    r.Wrote(ops[1]);
  }
  if (auto f = r.Paths(ops, true, true)) return f;
  // Listings that descend folders and follow the links inside them.
  const ParsedFlags& p = c.p;
  bool follows = (name == "ls" && Seen(p, {"R", "recursive"}) && Seen(p, {"L", "dereference"})) ||
                 (name == "tree" && Seen(p, {"l"})) || (name == "du" && Seen(p, {"L", "dereference"})) ||
                 (name == "diff" && Seen(p, {"r", "recursive"}) && !Seen(p, {"no-dereference"}));
  // Without operands these listings start in the current folder, so "." stands in for the missing
  // name when links are looked for.
  return follows ? r.LinksOut(ops.empty() ? Words{Word::Plain(".")} : ops) : std::nullopt;
}

MaybeFinding Checkers(Rules& r, const Call& c) {
  const std::string& name = c.name;
  const Words& ops = c.ops();
  const ParsedFlags& p = c.p;
  const Finding& fb = c.fb;
  bool runner = kRunners.count(name) > 0;
  if (runner || kConfigCode.count(name))
    if (auto f = r.RunsHere()) return f;
  // In build mode tsc's operands are projects to build, not source files, so they skip the plain
  // path check and go through CodeInside like a runner's operands.
  bool tsc_build = name == "tsc" && (p.seen.count("b") || p.seen.count("build"));
  if (name == "clang-format")
    for (const char* key : {"style", "fallback-style"}) {
      auto it = p.values.find(key);
      if (it == p.values.end()) continue;
      for (const Word& v : it->second) {
        if (!StartsWith(v.text, "file:")) continue;
        Word f = v;
        f.text = v.text.substr(5);
        if (auto g = r.Paths({f}, true, false)) return g;
      }
    }
  if (!runner && !tsc_build) {
    if (auto f = r.Paths(ops, !CheckerWrites(name, ops, p), true)) return f;
    // These find their settings, which may be code, beside the files they
    // check: files elsewhere than in the project bring settings of their own.
    if (kConfigCode.count(name))
      for (const Word& o : ops)
        if (auto at = r.Resolve(o.text); at && !o.glob && r.Location(*at) != 1) return Finding{"code", r.Display(*at), ""};
    return std::nullopt;
  }
  for (const Word& o : ops) {
    // A brace pattern can stand for several names, which a check of one path does not cover, so it
    // is refused before the operand is reduced to a file.
    if (runner && o.text.find('{') != std::string::npos) return fb;
    Word w = o;
    if (name == "pytest" || name == "py.test") {
      auto file = PytestFile(o.text);
      if (!file) return fb;
      w.text = *file;
    }
    if (name == "rspec") w.text = StripLineNumber(w.text);
    if (!r.CodeInside(name == "mocha", w)) return fb;
  }
  if (name != "rspec") return std::nullopt;
  std::vector<std::string> roots = {""};
  for (const Word& o : ops) roots.push_back(StripLineNumber(o.text));
  std::string def = "spec";
  if (auto it = p.values.find("default-path"); it != p.values.end() && !it->second.empty()) def = it->second.back().text;
  roots.push_back(def);
  for (const char* key : {"pattern", "P"}) {
    auto it = p.values.find(key);
    if (it == p.values.end()) continue;
    for (const Word& v : it->second) {
      if (v.text.find_first_of("{}") != std::string::npos) return fb;
      for (const std::string& raw : Split(v.text, ',')) {
        std::string part(TrimBlank(raw));
        if (part.empty()) return fb;
        for (const std::string& root : roots) {
          std::string path = root.empty() || StartsWith(part, "/") ? part : root + "/" + part;
          if (!r.CodeInside(true, Word::Plain(path))) return fb;
        }
      }
    }
  }
  return std::nullopt;
}

MaybeFinding Source(Rules& r, const Call& c) {
  const Words& words = c.words;
  // Sourcing runs the file in the current shell, so just one form passes: a single word naming a
  // project file that resolves to a virtual environment's activate script. A second word, which
  // would become an argument, is enough to refuse it.
  if (words.size() == 1 && r.ProjectFile(words[0])) {
    auto p = r.Resolve(words[0].text);
    if (p && (EndsWith(*p, "/.venv/bin/activate") || EndsWith(*p, "/venv/bin/activate"))) return std::nullopt;
  }
  return c.fb;
}

MaybeFinding Gh(Rules& r, const Call& c) {
  const Finding& fb = c.fb;
  // Gated in two stages: first the options ahead of the subcommand, then those of the two-word
  // subcommand against its own spec. "gh pr view 12" looks up "gh pr view", and a pair without a
  // spec is refused, so the specs double as the list of permitted subcommands.
  auto [f, g] = r.Gate("gh", c.words, fb, true);
  if (f) return f;
  if (g.rest.size() < 2 || StartsWith(g.rest[1].text, "-")) return fb;
  std::string key = "gh " + g.rest[0].text + " " + g.rest[1].text;
  if (!HasSpec(key)) return fb;
  auto [h, q] = r.Gate(key, Drop(g.rest, 2), fb);
  if (h) return h;
  // gh's --jq is jq, with the environment (and gh's token) at hand.
  for (const char* k : {"jq", "q"})
    if (auto it = q.values.find(k); it != q.values.end())
      for (const Word& v : it->second)
        if (JqReadsEnvironment(v.text)) return fb;
  return std::nullopt;
}

MaybeFinding Docker(Rules& r, const Call& c) {
  const Finding& fb = c.fb;
  auto [f, g] = r.Gate("docker", c.words, fb, true);
  if (f) return f;
  if (g.rest.empty()) return fb;
  static const Set kRead = {"ps", "images", "logs", "inspect", "version"};
  if (!kRead.count(g.rest[0].text)) return fb;
  auto [h, q] = r.Gate("docker " + g.rest[0].text, Drop(g.rest, 1), fb);
  if (h || g.rest[0].text != "inspect") return h;
  // A container's inspection holds its environment, secrets and all.
  std::vector<Word> formats;
  for (const char* k : {"f", "format"})
    if (auto it = q.values.find(k); it != q.values.end()) formats.insert(formats.end(), it->second.begin(), it->second.end());
  // Without a format, inspect prints the whole record, environment included, so a format is
  // required. A dynamic one is refused below because its final text is not known here.
  if (formats.empty()) return fb;
  for (const Word& v : formats)
    if (v.dynamic || !PlainInspectFormat(v.text)) return fb;
  return std::nullopt;
}

MaybeFinding Kubectl(Rules& r, const Call& c) {
  const ParsedFlags& p = c.p;
  const Words& ops = c.ops();
  // -o go-template-file=F, templatefile=F, jsonpath-file=F and
  // custom-columns-file=F read F.
  for (const char* key : {"o", "output"}) {
    auto it = p.values.find(key);
    if (it == p.values.end()) continue;
    for (const Word& v : it->second) {
      // Finding "file=" anywhere in the value covers all four forms at once:
      // "jsonpath-file=out.tpl" gives "out.tpl", which is judged as a file to read.
      size_t at = v.text.find("file=");
      if (at == std::string::npos) continue;
      Word f = v;
      f.text = v.text.substr(at + 5);
      if (auto g = r.Paths({f}, true, false)) return g;
    }
  }
  std::string a = c.op(0);
  // A secret's values print in any output but the table and the names.
  if (a == "get") {
    // Resources can be listed with commas and in either case, so "pods,Secrets" is lowered and
    // split, and its second part matches. The prefix test also takes "secret/name".
    bool secret = false;
    for (size_t k = 1; k < ops.size(); ++k)
      for (const std::string& part : Split(LowerAscii(ops[k].text), ','))
        secret |= StartsWith(part, "secret");
    for (const char* key : {"o", "output"})
      if (auto it = p.values.find(key); secret && it != p.values.end())
        for (const Word& v : it->second)
          if (v.text != "name" && v.text != "wide") return c.fb;
  }
  if (a == "get" || a == "describe" || a == "logs" || a == "version" || (a == "config" && c.op(1) == "current-context") ||
      IsDryRun("kubectl", c.texts()))
    return std::nullopt;
  return c.fb;
}

MaybeFinding Search(Rules& r, const Call& c) {
  const std::string& name = c.name;
  const ParsedFlags& p = c.p;
  const Words& ops = c.ops();
  // A recursive grep, rg and fd with no folder named search the current one.
  // rg's --files and --type-list take no pattern.
  bool no_pattern = name == "rg" && Seen(p, {"files", "type-list"});
  // What remains are the places searched. In "grep foo a.txt" the first operand is the pattern and
  // is dropped; in "grep -e foo a.txt" all operands are files. fd is kept out of PatternGiven
  // because its -e names a file extension, not a pattern.
  Words rest = no_pattern || (name != "fd" && PatternGiven(name, c.texts())) ? ops : Drop(ops, 1);
  bool grep = name != "rg" && name != "fd";
  if (rest.empty() && (!grep || Seen(p, {"r", "R", "recursive", "dereference-recursive"})))
    rest.push_back(Word::Plain("."));
  if (auto f = r.Paths(rest, true, true)) return f;
  // grep follows links inside folders with -R but not with -r, while rg and fd need -L, hence the
  // separate option names.
  bool follows = grep ? Seen(p, {"R", "dereference-recursive"}) : Seen(p, {"L", "follow"});
  return follows ? r.LinksOut(rest) : std::nullopt;
}

MaybeFinding Jq(Rules& r, const Call& c) {
  const Words& ops = c.ops();
  // With -f the operands hold no program text, so all of them are judged as files to read;
  // otherwise the first is the program and is looked into instead. The import test is a plain
  // substring match, so a field called "important" is refused too.
  bool file = c.p.seen.count("f") || c.p.seen.count("from-file");
  // import and include read modules and data files by path.
  if (!file && !ops.empty() && (Contains(ops[0].text, "import") || Contains(ops[0].text, "include"))) return c.fb;
  if (!file && !ops.empty() && JqReadsEnvironment(ops[0].text)) return c.fb;
  return r.Paths(file ? ops : Drop(ops, 1), true, true);
}

MaybeFinding Find(Rules& r, const Call& c) {
  FindForm form = FindParts(c.words);
  if (auto f = r.Paths(form.starts, true, true)) return f;
  return form.follow ? r.LinksOut(form.starts) : std::nullopt;
}

MaybeFinding Export(Rules&, const Call& c) {
  // A first pass makes sure every word is an assignment before the second judges the names, so a
  // call with some other word gets the fallback finding whatever its names are.
  for (const Word& w : c.words)
    if (AssignedName(w).empty()) return c.fb;
  for (const Word& w : c.words)
    if (!HarmlessName(AssignedName(w))) return Finding{"unknown", "", ""};
  return std::nullopt;
}

MaybeFinding Sed(Rules& r, const Call& c) {
  // The reading form is tried first and its files are judged as reads. Failing that, the in-place
  // form must name at least one file, and those are judged as writes. A script that fits neither
  // gets the fallback.
  FilesForm sf = SedFiles(c.words);
  if (sf.ok) return r.Paths(sf.files, true, true);
  FilesForm se = SedEdit(c.words);
  if (se.ok && !se.files.empty()) return r.Paths(se.files, false, false);
  return c.fb;
}

MaybeFinding Perl(Rules& r, const Call& c) {
  FilesForm pe = PerlEdit(c.words);
  if (pe.ok && !pe.files.empty()) return r.Paths(pe.files, false, false);
  return c.fb;
}

MaybeFinding Node(Rules& r, const Call& c) {
  const Words& words = c.words;
  if (words.size() == 1 && words[0].text == "--test") return r.RunsHere();
  // An installed tool run through node is judged as that tool.
  if (!words.empty() && !StartsWith(words[0].text, "-"))
    if (auto tool = r.ToolOf(words[0], true)) return r.Allowed(*tool, Drop(words, 1));
  // Comes after the ToolOf test on purpose: an installed tool can lie inside the project as well,
  // and here it would pass as project code without its own options being judged.
  if (!words.empty() && !StartsWith(words[0].text, "-") && r.InProject(words[0])) return r.RunsHere(false);
  return c.fb;
}

MaybeFinding Uv(Rules& r, const Call& c) {
  const Words& words = c.words;
  const Finding& fb = c.fb;
  if (!words.empty() && words[0].text == "sync") {
    if (auto f = r.Gate("uv sync", Drop(words, 1), fb).first) return f;
    return r.RunsHere();
  }
  if (!words.empty() && words[0].text == "run") {
    auto [f, g] = r.Gate("uv run", Drop(words, 1), fb);
    if (f) return f;
    // After the gate the first remaining word is the program uv starts, so "uv run pytest tests"
    // hands pytest with "tests" to ProgramStep. With no program named there is nothing to judge.
    if (g.rest.empty()) return fb;
    if (auto h = r.RunsHere()) return h;
    return r.ProgramStep(Drop(g.rest, 1), g.rest[0]);
  }
  return fb;
}

MaybeFinding Cargo(Rules& r, const Call& c) {
  static const Set kSafe = {"build", "test", "check", "clippy", "run", "fmt", "doc", "tree", "metadata", "bench"};
  static const Set kReading = {"fmt", "tree", "metadata"};
  std::string a = c.op(0);
  // Building can run build scripts and macros, so these need RunsHere to agree; the kReading
  // subcommands do not build and pass directly.
  if (kSafe.count(a)) return kReading.count(a) ? std::nullopt : r.RunsHere();
  if (a == "publish")
    for (const std::string& t : c.texts())
      if (t == "--dry-run") return std::nullopt;
  return c.fb;
}

MaybeFinding Xcodebuild(Rules& r, const Call& c) {
  static const Set kActions = {"build", "test", "build-for-testing", "test-without-building", "analyze", "clean"};
  for (const Word& o : c.ops()) {
    if (kActions.count(o.text)) continue;
    size_t eq = o.text.find('=');
    if (eq != std::string::npos && kXcode.count(o.text.substr(0, eq))) {
      // SDKROOT may name an SDK folder, whose tools the build then runs.
      if (o.text.substr(0, eq) == "SDKROOT" && !PlainWord(o.text.substr(eq + 1))) return c.fb;
      continue;
    }
    return c.fb;
  }
  return r.RunsHere();
}

// A build target or task named for shipping or tearing down does that,
// whatever build tool runs it. For gradle, "release" is also a build
// variant (assembleRelease).
bool Ships(const std::string& target, bool variants) {
  // Matches anywhere in the name, so "uninstall" counts through "install". With variants set,
  // "assembleRelease" is let by, yet "publishRelease" is still caught by "publish".
  std::string l = LowerAscii(target);
  for (std::string_view bad : {"deploy", "publish", "release", "install", "upload", "push", "destroy"})
    if (!(variants && bad == "release") && Contains(l, bad)) return true;
  return false;
}

MaybeFinding Gradle(Rules& r, const Call& c) {
  static const std::vector<std::string> kTasks = {"tasks", "build", "test", "assemble", "lint", "check",
                                                  "clean", "compile", "dependencies", "help", "projects"};
  for (const Word& o : c.ops()) {
    // Only the part after the last colon names the task: ":app:testDebug" is judged as "testDebug"
    // and matches the prefix "test". Because prefixes are loose, Ships is asked as well, which
    // stops "buildAndDeploy".
    size_t colon = o.text.rfind(':');
    std::string task = colon == std::string::npos ? o.text : o.text.substr(colon + 1);
    bool ok = false;
    for (const std::string& t : kTasks)
      if (StartsWith(task, t)) ok = true;
    if (!ok || Ships(task, true)) return c.fb;
  }
  return r.RunsHere();
}

MaybeFinding Make(Rules& r, const Call& c) {
  for (const Word& o : c.ops()) {
    // A word with "=" sets a make variable and is judged by its name; the others are targets and
    // are judged by Ships.
    if (o.text.find('=') != std::string::npos) {
      std::string n = AssignedName(o);
      if (n.empty() || !HarmlessName(n)) return Finding{"unknown", "", ""};
      continue;
    }
    if (Ships(o.text, false)) return c.fb;
  }
  return r.RunsHere();
}

MaybeFinding Copy(Rules& r, const Call& c) {
  if (auto f = r.Paths(c.ops(), false, false)) return f;
  // What lands in the project is every name the copy brings, not only the
  // folder named: judge each place it can write.
  Rules::CopyForm form = Rules::CopyParts(c.name, c.words);
  // With no destination read from the words there is no place to work out, and the path check
  // above has already judged the operands. Below, a source whose resulting names cannot be told
  // gives an unknown finding.
  if (!form.dest) return std::nullopt;
  for (const Word& src : form.sources) {
    auto writes = r.CopyWrites(src, *form.dest, form.recursive, form.into);
    if (!writes) return Finding{"unknown", "", ""};
    for (const std::string& w : *writes)
      if (!r.InsideProject(w, true)) return r.Named(false, Word::Plain(w));
  }
  return std::nullopt;
}

MaybeFinding Terraform(Rules& r, const Call& c) {
  if (c.words.empty() || c.words[0].text != "plan") return c.fb;
  if (auto f = r.Gate("terraform plan", Drop(c.words, 1), c.fb).first) return f;
  return r.RunsHere();
}

struct AllowedRow {
  Set names;
  AllowedRule rule;
};

// Each program's rule; a name's first row is its rule.
const std::vector<AllowedRow>& AllowedTable() {
  // A row stores a plain function pointer, so its lambda must capture nothing; all a rule needs
  // comes through Rules and Call. The explicit MaybeFinding gives both arms of a conditional a
  // common type.
  static const std::vector<AllowedRow> kRows = {
      {kReaders, Readers},
      {kCheckers, Checkers},
      {kShells, [](Rules& r, const Call& c) { return r.ProjectScript(c.words) ? r.RunsHere(false) : MaybeFinding(c.fb); }},
      {{"source", "."}, Source},
      {kAwk, [](Rules& r, const Call& c) {
         FilesForm af = AwkFiles(c.words);
         // An awk program that AwkFiles does not accept is reported as code rather than with the
         // fallback finding.
         return af.ok ? r.Paths(af.files, true, true) : MaybeFinding(Finding{"code", c.name, ""});
       }},
      {{"gh"}, Gh},
      {{"docker"}, Docker},
      {{"kubectl"}, Kubectl},
      {{"grep", "egrep", "fgrep", "rg", "fd"}, Search},
      {{"jq"}, Jq},
      {{"find"}, Find},
      {{"arch"}, [](Rules&, const Call& c) { return c.words.empty() ? std::nullopt : MaybeFinding(c.fb); }},
      // An operand sets the host name, and one not starting with "+" sets the
      // clock (unless BSD's -j says not to).
      {{"hostname"}, [](Rules&, const Call& c) { return c.ops().empty() ? std::nullopt : MaybeFinding(c.fb); }},
      {{"date"}, [](Rules&, const Call& c) {
         if (!c.p.seen.count("j"))
           for (const Word& o : c.ops())
             if (!StartsWith(o.text, "+")) return MaybeFinding(c.fb);
         return MaybeFinding();
       }},
      {{"ps"}, [](Rules&, const Call& c) { return PsShowsEnvironment(c.ops()) ? MaybeFinding(c.fb) : std::nullopt; }},
      {kInfo, [](Rules&, const Call&) { return MaybeFinding(); }},
      {{"cd"}, [](Rules& r, const Call& c) { return r.CdSafe(c.words); }},
      {{"export"}, Export},
      {{"sed", "gsed"}, Sed},
      {{"perl"}, Perl},
      {{"chmod"}, [](Rules& r, const Call& c) { return r.ChmodSafe(c.words, c.fb); }},
      {{"git"}, [](Rules& r, const Call& c) { return r.GitSafe(c.words); }},
      {{"npm", "pnpm", "yarn", "bun"}, [](Rules& r, const Call& c) { return r.Packages(c.name, c.words); }},
      {{"npx", "bunx", "pnpx"}, [](Rules& r, const Call& c) { return r.Runner(c.name, c.words, c.fb); }},
      {{"go"}, [](Rules& r, const Call& c) { return r.GoSafe(c.words, c.fb); }},
      {{"node"}, Node},
      {{"uv"}, Uv},
      {{"cargo"}, Cargo},
      {{"swift"}, [](Rules& r, const Call& c) {
         std::string a = c.op(0);
         return a == "build" || a == "test" ? r.RunsHere() : MaybeFinding(c.fb);
       }},
      {{"xcodebuild"}, Xcodebuild},
      {{"gradle", "gradlew"}, Gradle},
      {{"make"}, Make},
      {{"cp", "mv"}, Copy},
      {{"mkdir", "touch", "tee"}, [](Rules& r, const Call& c) { return r.Paths(c.ops(), false, false); }},
      {{"rm"}, [](Rules& r, const Call& c) { return r.RemoveSafe(c.words, c.fb); }},
      {{"terraform", "tofu"}, Terraform},
      {{"helm", "aws"}, [](Rules&, const Call& c) { return IsDryRun(c.name, c.texts()) ? std::nullopt : MaybeFinding(c.fb); }},
  };
  return kRows;
}

const AllowedRule* AllowedRuleOf(std::string_view name) {
  // Built once, on the first lookup. emplace leaves an existing key alone, which is what makes the
  // earlier row win, and std::less<> lets a string_view be looked up without making a string. The
  // pointer returned stays good because the map is static and does not change.
  static const auto kByName = [] {
    std::map<std::string, AllowedRule, std::less<>> by;
    for (const AllowedRow& row : AllowedTable())
      for (const std::string& n : row.names) by.emplace(n, row.rule);
    return by;
  }();
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : &it->second;
}

}  // namespace

MaybeFinding Rules::Allowed(const std::string& name, const Words& words) {
  const Finding fb{"unlisted", Label(name, words), ""};
  if (kAtFile.count(name))
    for (const Word& w : words)
      if (StartsWith(w.text, "@")) return fb;
  ParsedFlags p;
  // Programs in kOwnForm, and Python, skip the gate and leave p empty. Their rules must therefore
  // read c.words and do any gating themselves: c.op(0) would be "" and no option would show as
  // seen.
  if (!kOwnForm.count(name) && !IsPython(name)) {
    // find's "--" ends only its leading options; the expression after the
    // start points is still judged as options.
    Words find_words;
    if (name == "find") find_words = FindParts(words).words;
    auto [f, parsed] = Gate(name, name == "find" ? find_words : words, fb);
    if (f) return f;
    p = std::move(parsed);
  }
  const Call call{name, words, p, fb, {}};
  // Having a flag spec is not enough to pass: a program that clears the gate but has no row, and
  // is not Python, still ends with the fallback finding below.
  if (const AllowedRule* rule = AllowedRuleOf(name)) return (*rule)(*this, call);
  if (IsPython(name)) return PythonSafe(words, fb);
  return fb;
}

}  // namespace quillmere::agents::guard
