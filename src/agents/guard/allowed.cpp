// Clearly-safe rules per program: which programs, with which options and
// operands, only read or write safe ground and run nothing unknown.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::guard {
namespace {

using Set = std::set<std::string, std::less<>>;

const Set kOwnForm = {"git", "npm", "pnpm", "yarn", "bun", "npx", "bunx", "pnpx", "uv", "go", "gh",
                      "docker", "sed", "gsed", "perl", "chmod", "cd", "export", "source", ".", "node",
                      "terraform", "tofu", "awk", "gawk", "mawk", "nawk", "bash", "sh", "zsh", "dash"};
const Set kAtFile = {"pytest", "py.test", "mypy",    "tsc",   "ruff",   "clang-format", "ktlint",
                     "swiftformat", "rubocop", "rspec", "phpunit", "strings"};
const Set kReaders = {"ls", "cat", "head", "tail", "wc", "stat", "file", "du", "tree", "sort", "uniq", "cut", "diff", "cmp",
                      "realpath", "readlink", "less", "more", "bat", "column", "nl", "tac", "rev", "strings", "od", "hexdump", "xxd"};
const Set kCheckers = {"tsc", "eslint", "jest", "vitest", "mocha", "prettier", "ruff", "black", "isort", "flake8", "mypy", "pyright",
                       "gofmt", "goimports", "golangci-lint", "clang-format", "swiftformat", "swiftlint", "ktlint", "rubocop",
                       "rspec", "phpunit", "pytest", "py.test"};
const Set kRunners = {"mocha", "jest", "vitest", "pytest", "py.test", "rspec", "phpunit"};
// Checkers whose settings found in the folder they run in may be code.
const Set kConfigCode = {"eslint", "prettier", "mypy", "golangci-lint", "rubocop"};
const Set kInfo = {"echo", "printf", "pwd", "true", "false", ":", "sleep", "date", "whoami", "uname", "which", "basename",
                   "dirname", "tr", "ps", "pgrep", "uptime", "hostname", "id", "nproc", "sw_vers", "arch", "df"};
const Set kAwk = {"awk", "gawk", "mawk", "nawk"};
const Set kShells = {"bash", "sh", "zsh", "dash"};
const Set kXcode = {"CODE_SIGNING_ALLOWED", "CODE_SIGNING_REQUIRED", "CODE_SIGN_IDENTITY", "ONLY_ACTIVE_ARCH", "ARCHS",
                    "SWIFT_TREAT_WARNINGS_AS_ERRORS", "GCC_TREAT_WARNINGS_AS_ERRORS", "COMPILER_INDEX_STORE_ENABLE",
                    "ENABLE_TESTABILITY", "DEVELOPMENT_TEAM", "SWIFT_VERSION", "IPHONEOS_DEPLOYMENT_TARGET",
                    "MACOSX_DEPLOYMENT_TARGET", "SUPPORTED_PLATFORMS", "SDKROOT", "ENABLE_USER_SCRIPT_SANDBOXING",
                    "DEBUG_INFORMATION_FORMAT"};
const Set kLabelled = {"git", "npm", "pnpm", "yarn", "bun", "npx", "bunx", "pnpx", "go", "cargo", "swift", "uv", "docker",
                       "kubectl", "gh", "brew", "pip", "pip3", "apt", "apt-get", "systemctl", "launchctl", "defaults",
                       "terraform", "helm", "gcloud", "az", "aws", "firebase", "vercel", "wrangler", "fly", "flyctl",
                       "heroku", "xcrun", "fastlane", "dotnet", "pod", "gem", "rustup", "make", "docker-compose"};

std::string StripLineNumber(const std::string& t) {
  static const RE2 kSuffix("(:[0-9]+)+$");
  std::string out = t;
  RE2::Replace(&out, kSuffix, "");
  return out;
}

bool CheckerWrites(const std::string& name, const Words& ops, const ParsedFlags& p) {
  for (const char* o : {"write", "w", "fix", "i", "in-place", "a", "A", "autocorrect", "autocorrect-all"})
    if (p.seen.count(o)) return true;
  if (name == "ruff") {
    if (!ops.empty() && ops[0].text == "format") return true;
    if (auto it = p.values.find("config"); it != p.values.end())
      for (const Word& v : it->second)
        if (InlineFix(v.text)) return true;
  }
  if (name == "black" || name == "isort" || name == "swiftformat") {
    for (const char* o : {"check", "diff", "lint", "c", "check-only"})
      if (p.seen.count(o)) return false;
    return true;
  }
  return false;
}

bool PatternGiven(const std::string& name, const std::vector<std::string>& texts) {
  const std::string key = (name == "egrep" || name == "fgrep") ? "grep" : name;
  static const FlagSpec kEmpty;
  auto it = FlagSpecs().find(key);
  const FlagSpec& spec = it == FlagSpecs().end() ? kEmpty : it->second;
  for (const std::string& t : texts) {
    if (t == "--") break;
    if (t == "--regexp" || t == "--file" || StartsWith(t, "--regexp=") || StartsWith(t, "--file=")) return true;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      for (char c : t.substr(1)) {
        auto k = spec.short_flags.find(static_cast<unsigned char>(c));
        if (k == spec.short_flags.end() || k->second == kKindFlag) continue;
        if (c == 'e' || c == 'f') return true;
        break;
      }
    }
  }
  return false;
}

// A jq program that reads the environment: the env builtin or $ENV (a
// field named env, .env, is data).
bool JqReadsEnvironment(std::string_view program) {
  static const RE2 kEnv(R"((^|[^.$A-Za-z0-9_])env([^A-Za-z0-9_]|$)|\$ENV([^A-Za-z0-9_]|$))");
  return RE2::PartialMatch(re2::StringPiece(program.data(), program.size()), kEnv);
}

// A docker inspect format that prints no environment: literal text and
// plain field paths, none of them an Env or a whole Config.
bool PlainInspectFormat(std::string_view format) {
  static const RE2 kField(R"(\{\{\s*((?:\.[A-Za-z][A-Za-z0-9]*)+)\s*\}\})");
  re2::StringPiece in(format.data(), format.size());
  std::string field;
  while (RE2::FindAndConsume(&in, kField, &field)) {
    std::string l = LowerAscii(field);
    if (Contains(l + ".", ".env.") || EndsWith(l, "config")) return false;
  }
  std::string literal(format);
  RE2::GlobalReplace(&literal, kField, "");
  return literal.find_first_of("{}") == std::string::npos;
}

// ps's BSD-style option words (letters only): "e" shows every process's
// environment.
bool PsShowsEnvironment(const Words& ops) {
  for (const Word& o : ops) {
    bool letters = !o.text.empty() && std::all_of(o.text.begin(), o.text.end(), [](char c) {
      return IsAsciiLetter(static_cast<unsigned char>(c));
    });
    if (letters && o.text.find('e') != std::string::npos) return true;
  }
  return false;
}

Words Drop(const Words& w, size_t n) { return n >= w.size() ? Words{} : Words(w.begin() + static_cast<long>(n), w.end()); }

}  // namespace

bool IsChecker(std::string_view name) { return kCheckers.count(name) > 0; }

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
  if (after.find_first_of("/\\") != std::string::npos || Contains(after, "..")) return std::nullopt;
  return t.substr(0, c);
}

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

MaybeFinding Rules::Allowed(const std::string& name, const Words& words) {
  const Finding fb{"unlisted", Label(name, words), ""};
  if (kAtFile.count(name))
    for (const Word& w : words)
      if (StartsWith(w.text, "@")) return fb;
  ParsedFlags p;
  // find's "--" ends only its leading options; the expression after the
  // start points is still judged as options.
  Words find_words;
  if (name == "find") find_words = FindParts(words).words;
  const Words& gated = name == "find" ? find_words : words;
  if (!kOwnForm.count(name) && !IsPython(name)) {
    auto [f, parsed] = Gate(name, gated, fb);
    if (f) return f;
    p = std::move(parsed);
  }
  const Words& ops = p.operands;
  std::vector<std::string> texts_;
  auto texts = [&]() -> const std::vector<std::string>& {
    if (texts_.empty() && !words.empty()) texts_ = Texts(words);
    return texts_;
  };
  auto first_op = [&](size_t i) { return i < ops.size() ? ops[i].text : std::string(); };

  if (kReaders.count(name)) {
    if (name == "less" || name == "more")
      for (const Word& o : ops)
        if (StartsWith(o.text, "+")) return fb;
    if ((name == "xxd" || name == "uniq") && ops.size() >= 2) {
      if (auto f = Paths({ops[1]}, false, false)) return f;
      Wrote(ops[1]);
    }
    if (auto f = Paths(ops, true, true)) return f;
    // Listings that descend folders and follow the links inside them.
    bool follows = (name == "ls" && Seen(p, {"R", "recursive"}) && Seen(p, {"L", "dereference"})) ||
                   (name == "tree" && Seen(p, {"l"})) || (name == "du" && Seen(p, {"L", "dereference"})) ||
                   (name == "diff" && Seen(p, {"r", "recursive"}) && !Seen(p, {"no-dereference"}));
    return follows ? LinksOut(ops.empty() ? Words{Word::Plain(".")} : ops) : std::nullopt;
  }
  if (kCheckers.count(name)) {
    bool runner = kRunners.count(name) > 0;
    if (runner || kConfigCode.count(name))
      if (auto f = RunsHere()) return f;
    bool tsc_build = name == "tsc" && (p.seen.count("b") || p.seen.count("build"));
    if (name == "clang-format")
      for (const char* key : {"style", "fallback-style"}) {
        auto it = p.values.find(key);
        if (it == p.values.end()) continue;
        for (const Word& v : it->second) {
          if (!StartsWith(v.text, "file:")) continue;
          Word f = v;
          f.text = v.text.substr(5);
          if (auto g = Paths({f}, true, false)) return g;
        }
      }
    if (!runner && !tsc_build) {
      if (auto f = Paths(ops, !CheckerWrites(name, ops, p), true)) return f;
      // These find their settings, which may be code, beside the files they
      // check: files elsewhere than in the project bring settings of their own.
      if (kConfigCode.count(name))
        for (const Word& o : ops)
          if (auto r = Resolve(o.text); r && !o.glob && Location(*r) != 1) return Finding{"code", Display(*r), ""};
      return std::nullopt;
    }
    for (const Word& o : ops) {
      if (runner && o.text.find('{') != std::string::npos) return fb;
      Word w = o;
      if (name == "pytest" || name == "py.test") {
        auto file = PytestFile(o.text);
        if (!file) return fb;
        w.text = *file;
      }
      if (name == "rspec") w.text = StripLineNumber(w.text);
      if (!CodeInside(name == "mocha", w)) return fb;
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
            if (!CodeInside(true, Word::Plain(path))) return fb;
          }
        }
      }
    }
    return std::nullopt;
  }
  if (kShells.count(name)) return ProjectScript(words) ? RunsHere(false) : MaybeFinding(fb);
  if (name == "source" || name == ".") {
    if (words.size() == 1 && ProjectFile(words[0])) {
      auto r = Resolve(words[0].text);
      if (r && (EndsWith(*r, "/.venv/bin/activate") || EndsWith(*r, "/venv/bin/activate"))) return std::nullopt;
    }
    return fb;
  }
  if (kAwk.count(name)) {
    FilesForm af = AwkFiles(words);
    if (af.ok) return Paths(af.files, true, true);
    return Finding{"code", name, ""};
  }
  if (name == "gh") {
    auto [f, g] = Gate("gh", words, fb, true);
    if (f) return f;
    if (g.rest.size() >= 2 && !StartsWith(g.rest[1].text, "-")) {
      std::string key = "gh " + g.rest[0].text + " " + g.rest[1].text;
      if (!HasSpec(key)) return fb;
      auto [h, q] = Gate(key, Drop(g.rest, 2), fb);
      if (h) return h;
      // gh's --jq is jq, with the environment (and gh's token) at hand.
      for (const char* k : {"jq", "q"})
        if (auto it = q.values.find(k); it != q.values.end())
          for (const Word& v : it->second)
            if (JqReadsEnvironment(v.text)) return fb;
      return std::nullopt;
    }
    return fb;
  }
  if (name == "docker") {
    auto [f, g] = Gate("docker", words, fb, true);
    if (f) return f;
    if (g.rest.empty()) return fb;
    static const Set kRead = {"ps", "images", "logs", "inspect", "version"};
    if (!kRead.count(g.rest[0].text)) return fb;
    auto [h, q] = Gate("docker " + g.rest[0].text, Drop(g.rest, 1), fb);
    if (h || g.rest[0].text != "inspect") return h;
    // A container's inspection holds its environment, secrets and all.
    std::vector<Word> formats;
    for (const char* k : {"f", "format"})
      if (auto it = q.values.find(k); it != q.values.end()) formats.insert(formats.end(), it->second.begin(), it->second.end());
    if (formats.empty()) return fb;
    for (const Word& v : formats)
      if (v.dynamic || !PlainInspectFormat(v.text)) return fb;
    return std::nullopt;
  }
  if (name == "kubectl") {
    // -o go-template-file=F, templatefile=F, jsonpath-file=F and
    // custom-columns-file=F read F.
    for (const char* key : {"o", "output"}) {
      auto it = p.values.find(key);
      if (it == p.values.end()) continue;
      for (const Word& v : it->second) {
        size_t at = v.text.find("file=");
        if (at == std::string::npos) continue;
        Word f = v;
        f.text = v.text.substr(at + 5);
        if (auto g = Paths({f}, true, false)) return g;
      }
    }
    std::string a = first_op(0);
    // A secret's values print in any output but the table and the names.
    if (a == "get") {
      bool secret = false;
      for (size_t k = 1; k < ops.size(); ++k)
        for (const std::string& part : Split(LowerAscii(ops[k].text), ','))
          secret |= StartsWith(part, "secret");
      for (const char* key : {"o", "output"})
        if (auto it = p.values.find(key); secret && it != p.values.end())
          for (const Word& v : it->second)
            if (v.text != "name" && v.text != "wide") return fb;
    }
    if (a == "get" || a == "describe" || a == "logs" || a == "version" ||
        (a == "config" && first_op(1) == "current-context") || IsDryRun("kubectl", texts()))
      return std::nullopt;
    return fb;
  }
  if (name == "grep" || name == "egrep" || name == "fgrep" || name == "rg" || name == "fd") {
    // A recursive grep, rg and fd with no folder named search the current one.
    // rg's --files and --type-list take no pattern.
    bool no_pattern = name == "rg" && Seen(p, {"files", "type-list"});
    Words rest = no_pattern || (name != "fd" && PatternGiven(name, texts())) ? ops : Drop(ops, 1);
    bool grep = name != "rg" && name != "fd";
    if (rest.empty() && (!grep || Seen(p, {"r", "R", "recursive", "dereference-recursive"})))
      rest.push_back(Word::Plain("."));
    if (auto f = Paths(rest, true, true)) return f;
    bool follows = grep ? Seen(p, {"R", "dereference-recursive"}) : Seen(p, {"L", "follow"});
    return follows ? LinksOut(rest) : std::nullopt;
  }
  if (name == "jq") {
    bool file = p.seen.count("f") || p.seen.count("from-file");
    // import and include read modules and data files by path.
    if (!file && !ops.empty() && (Contains(ops[0].text, "import") || Contains(ops[0].text, "include"))) return fb;
    if (!file && !ops.empty() && JqReadsEnvironment(ops[0].text)) return fb;
    return Paths(file ? ops : Drop(ops, 1), true, true);
  }
  if (name == "find") {
    FindForm form = FindParts(words);
    if (auto f = Paths(form.starts, true, true)) return f;
    return form.follow ? LinksOut(form.starts) : std::nullopt;
  }
  if (name == "arch") return words.empty() ? std::nullopt : MaybeFinding(fb);
  // An operand sets the host name, and one not starting with "+" sets the
  // clock (unless BSD's -j says not to).
  if (name == "hostname" && !ops.empty()) return fb;
  if (name == "date" && !p.seen.count("j"))
    for (const Word& o : ops)
      if (!StartsWith(o.text, "+")) return fb;
  if (name == "ps" && PsShowsEnvironment(ops)) return fb;
  if (kInfo.count(name)) return std::nullopt;
  if (name == "cd") return CdSafe(words);
  if (name == "export") {
    for (const Word& w : words)
      if (AssignedName(w).empty()) return fb;
    for (const Word& w : words)
      if (!HarmlessName(AssignedName(w))) return Finding{"unknown", "", ""};
    return std::nullopt;
  }
  if (name == "sed" || name == "gsed") {
    FilesForm sf = SedFiles(words);
    if (sf.ok) return Paths(sf.files, true, true);
    FilesForm se = SedEdit(words);
    if (se.ok && !se.files.empty()) return Paths(se.files, false, false);
    return fb;
  }
  if (name == "perl") {
    FilesForm pe = PerlEdit(words);
    if (pe.ok && !pe.files.empty()) return Paths(pe.files, false, false);
    return fb;
  }
  if (name == "chmod") return ChmodSafe(words, fb);
  if (name == "git") return GitSafe(words);
  if (name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") return Packages(name, words);
  if (name == "npx" || name == "bunx" || name == "pnpx") return Runner(name, words, fb);
  if (IsPython(name)) return PythonSafe(words, fb);
  if (name == "go") return GoSafe(words, fb);
  if (name == "node") {
    if (words.size() == 1 && words[0].text == "--test") return RunsHere();
    // An installed tool run through node is judged as that tool.
    if (!words.empty() && !StartsWith(words[0].text, "-"))
      if (auto tool = ToolOf(words[0], true)) return Allowed(*tool, Drop(words, 1));
    if (!words.empty() && !StartsWith(words[0].text, "-") && InProject(words[0])) return RunsHere(false);
    return fb;
  }
  if (name == "uv") {
    if (!words.empty() && words[0].text == "sync") {
      if (auto f = Gate("uv sync", Drop(words, 1), fb).first) return f;
      return RunsHere();
    }
    if (!words.empty() && words[0].text == "run") {
      auto [f, g] = Gate("uv run", Drop(words, 1), fb);
      if (f) return f;
      if (g.rest.empty()) return fb;
      if (auto h = RunsHere()) return h;
      return ProgramStep(Drop(g.rest, 1), g.rest[0]);
    }
    return fb;
  }
  if (name == "cargo") {
    static const Set kSafe = {"build", "test", "check", "clippy", "run", "fmt", "doc", "tree", "metadata", "bench"};
    static const Set kReading = {"fmt", "tree", "metadata"};
    std::string a = first_op(0);
    if (kSafe.count(a)) return kReading.count(a) ? std::nullopt : RunsHere();
    if (a == "publish")
      for (const std::string& t : texts())
        if (t == "--dry-run") return std::nullopt;
    return fb;
  }
  if (name == "swift") {
    std::string a = first_op(0);
    return a == "build" || a == "test" ? RunsHere() : MaybeFinding(fb);
  }
  if (name == "xcodebuild") {
    static const Set kActions = {"build", "test", "build-for-testing", "test-without-building", "analyze", "clean"};
    for (const Word& o : ops) {
      if (kActions.count(o.text)) continue;
      size_t eq = o.text.find('=');
      if (eq != std::string::npos && kXcode.count(o.text.substr(0, eq))) {
        // SDKROOT may name an SDK folder, whose tools the build then runs.
        if (o.text.substr(0, eq) == "SDKROOT" && !PlainWord(o.text.substr(eq + 1))) return fb;
        continue;
      }
      return fb;
    }
    return RunsHere();
  }
  // A build target or task named for shipping or tearing down does that,
  // whatever build tool runs it.
  // For gradle, "release" is also a build variant (assembleRelease).
  auto ships = [](const std::string& target, bool variants) {
    std::string l = LowerAscii(target);
    for (std::string_view bad : {"deploy", "publish", "release", "install", "upload", "push", "destroy"})
      if (!(variants && bad == "release") && Contains(l, bad)) return true;
    return false;
  };
  if (name == "gradle" || name == "gradlew") {
    static const std::vector<std::string> kTasks = {"tasks", "build", "test", "assemble", "lint", "check",
                                                    "clean", "compile", "dependencies", "help", "projects"};
    for (const Word& o : ops) {
      size_t colon = o.text.rfind(':');
      std::string task = colon == std::string::npos ? o.text : o.text.substr(colon + 1);
      bool ok = false;
      for (const std::string& t : kTasks)
        if (StartsWith(task, t)) ok = true;
      if (!ok || ships(task, true)) return fb;
    }
    return RunsHere();
  }
  if (name == "make") {
    for (const Word& o : ops) {
      if (o.text.find('=') != std::string::npos) {
        std::string n = AssignedName(o);
        if (n.empty() || !HarmlessName(n)) return Finding{"unknown", "", ""};
        continue;
      }
      if (ships(o.text, false)) return fb;
    }
    return RunsHere();
  }
  if (name == "cp" || name == "mv") {
    if (auto f = Paths(ops, false, false)) return f;
    // What lands in the project is every name the copy brings, not only the
    // folder named: judge each place it can write.
    CopyForm form = CopyParts(name, words);
    if (!form.dest) return std::nullopt;
    for (const Word& src : form.sources) {
      auto writes = CopyWrites(src, *form.dest, form.recursive, form.into);
      if (!writes) return Finding{"unknown", "", ""};
      for (const std::string& w : *writes)
        if (!InsideProject(w, true)) return Named(false, Word::Plain(w));
    }
    return std::nullopt;
  }
  if (name == "mkdir" || name == "touch" || name == "tee") return Paths(ops, false, false);
  if (name == "rm") return RemoveSafe(words, fb);
  if (name == "terraform" || name == "tofu") {
    if (words.empty() || words[0].text != "plan") return fb;
    if (auto f = Gate("terraform plan", Drop(words, 1), fb).first) return f;
    return RunsHere();
  }
  if (name == "helm" || name == "aws") return IsDryRun(name, texts()) ? std::nullopt : MaybeFinding(fb);
  return fb;
}

}  // namespace quillmere::guard
