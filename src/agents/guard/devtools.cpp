// Safe forms of git, package managers, package runners, Python and go.
#include <set>

#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

Finding Unlisted(std::string what) { return Finding{"unlisted", std::move(what), ""}; }
// An n past the end gives an empty list, so callers may ask for k + 2 without first checking that
// so many words exist.
Words Drop(const Words& w, size_t n) { return n >= w.size() ? Words{} : Words(w.begin() + static_cast<long>(n), w.end()); }

}  // namespace

// Takes the words after git. A null result lets the command through and a Finding stops it. The
// checks narrow in order: flags before the subcommand, the subcommand's own flags through Gate,
// then rules for what that subcommand would change.
MaybeFinding Rules::GitSafe(const Words& words) {
  size_t i = 0;
  while (i < words.size() && StartsWith(words[i].text, "-")) {
    // -C is taken together with its folder, which must lie in the project. Any other flag is
    // parsed alone as a one-word list, so the loop moves on by exactly one word.
    if (words[i].text == "-C" && i + 1 < words.size() && InProject(words[i + 1])) {
      i += 2;
      continue;
    }
    if (ParseFlags("git", {words[i]}).bad.empty()) {
      ++i;
      continue;
    }
    return Unlisted(Label("git", words));
  }
  // Only flags were given, so there is no subcommand left to judge.
  if (i >= words.size()) return std::nullopt;
  const std::string sub = words[i].text;
  const Finding F = Unlisted("git " + sub);
  const std::string key = "git " + sub;
  if (!HasSpec(key)) return F;
  Words after = Drop(words, i + 1);
  auto [f, p] = Gate(key, after, F);
  if (f) return f;
  // Holds the words after the first "--", which git reads as paths: for diff a -- b c it is b c.
  // It stays empty without a "--".
  Words path_words;
  for (size_t k = 0; k < after.size(); ++k)
    if (after[k].text == "--") {
      path_words = Drop(after, k + 1);
      break;
    }
  const Words& ops = p.operands;
  // Gives an empty string past the last operand, so the comparisons below need no length check.
  auto op = [&](size_t k) { return k < ops.size() ? ops[k].text : std::string(); };
  // Compares whole raw words, not parsed flags, which lets it find "--" and "." as well.
  auto has_after = [&](std::initializer_list<const char*> any) {
    for (const Word& w : after)
      for (const char* a : any)
        if (w.text == a) return true;
    return false;
  };

  // The set is wider than its name: add, commit, fetch, pull and init change things too. Its
  // members are judged by Gate and by the paths after "--", and by nothing else here.
  static const Set kReadCommands = {"status", "log", "show", "blame", "shortlog", "describe", "rev-parse", "rev-list",
                                    "ls-files", "ls-tree", "merge-tree", "cat-file", "grep", "merge-base", "show-ref",
                                    "for-each-ref", "name-rev", "count-objects", "add", "commit", "fetch", "pull", "init"};
  // A bare tag only lists. With an operand it would create a tag unless a listing flag is present,
  // so tag v1 is refused while tag -l v1 passes.
  if (sub == "tag") return ops.empty() || Seen(p, {"l", "list", "n"}) ? std::nullopt : MaybeFinding(F);
  if (sub == "diff") {
    Words files;
    for (const Word& o : ops)
      if (o.text != "/dev/null") files.push_back(o);
    // A diff can name files on either side of "--", so the operands and path_words are both
    // checked.
    if (auto g = Paths(files, true, true)) return g;
    return Paths(path_words, true, true);
  }
  if (sub == "push") return Seen(p, {"dry-run", "n"}) ? std::nullopt : MaybeFinding(F);
  if (sub == "merge") {
    // For a strategy it does not know, git runs a program called git-merge-<name>, so only the
    // built-in names pass. Values are stored under the spelling used, hence the lookup of both s
    // and strategy.
    static const Set kStrategies = {"ort", "recursive", "resolve", "octopus", "ours", "subtree"};
    for (const char* k : {"s", "strategy"}) {
      auto it = p.values.find(k);
      if (it == p.values.end()) continue;
      for (const Word& v : it->second)
        if (!kStrategies.count(v.text)) return F;
    }
    return std::nullopt;
  }
  if (sub == "stash") {
    static const Set kSafe = {"push", "save", "list", "show", "pop", "apply"};
    // A bare stash acts as push and passes. Operands that discard entries, such as drop and clear,
    // are not in the set and are refused.
    if (!ops.empty() && !kSafe.count(op(0))) return F;
    return Paths(path_words, true, true);
  }
  // For these three the Gate call above is the whole judgement, so a change to their flag specs
  // directly changes what passes.
  if (sub == "rebase" || sub == "branch" || sub == "switch") return std::nullopt;
  if (sub == "reflog") return ops.empty() || op(0) == "show" ? std::nullopt : MaybeFinding(F);
  if (sub == "remote") {
    // The empty test must come first, since the later ones read after[0]. -v passes only on its
    // own: remote -v is a listing, remote -v update is not.
    if (after.empty() || (after.size() == 1 && after[0].text == "-v") || after[0].text == "show" ||
        after[0].text == "get-url")
      return std::nullopt;
    return F;
  }
  if (sub == "config") return has_after({"--get", "--get-all", "--get-regexp", "--list", "-l"}) ? std::nullopt : MaybeFinding(F);
  if (sub == "restore")
    return Seen(p, {"staged", "S"}) && !Seen(p, {"worktree", "W"}) ? std::nullopt : MaybeFinding(F);
  if (sub == "checkout") {
    // Checkout either switches branches or overwrites files with committed content. "--" and "."
    // point to the second, which would lose edits.
    if (has_after({"--", "."})) return F;
    if (!after.empty() && after[0].text == "-b") {
      // The count includes -b itself, so exactly one means that no other flag is present. -b topic
      // main meets this, -b topic -f does not.
      size_t dashed = 0;
      for (const Word& w : after)
        if (StartsWith(w.text, "-")) ++dashed;
      return ops.size() <= 2 && dashed == 1 ? std::nullopt : MaybeFinding(F);
    }
    if (ops.size() == 1 && after.size() <= 2) {
      if (after.size() == 2 && !has_after({"--detach"})) return F;
      if (ops[0].dynamic) return F;
      // git takes a lone word for a file when no branch fits, so a name that exists on disk is
      // refused. checkout main passes unless something called main is there. A name that cannot be
      // resolved is refused as well.
      auto r = Resolve(ops[0].text);
      if (!r || env.Exists(*r)) return F;
      return std::nullopt;
    }
    return F;
  }
  if (sub == "worktree") {
    if (op(0) == "list") return std::nullopt;
    // The folder is the second operand. add may carry a further operand for the commit to check
    // out, while remove must have nothing beyond its one folder.
    if (op(0) == "add" && ops.size() >= 2 && InProject(ops[1])) return std::nullopt;
    if (op(0) == "remove" && ops.size() == 2 && InProject(ops[1])) return std::nullopt;
    return F;
  }
  if (kReadCommands.count(sub)) return Paths(path_words, true, true);
  return F;
}

// Judges one package manager command in stages: a known tool run by name, the manager's own flags,
// paths handed to a script, and last the subcommand. Subcommands that can run package scripts end
// in RunsHere, so the project itself is judged.
MaybeFinding Rules::Packages(const std::string& name, const Words& words) {
  ParsedFlags p = ParseFlags(name, words, true);
  if (!p.bad.empty()) return Unlisted(name);
  if (p.rest.empty()) {
    if (name == "yarn") return Gate("yarn", words, Unlisted("yarn")).first;
    return Unlisted(name);
  }
  const std::string sub = p.rest[0].text;
  const size_t at = p.rest_at;
  // A tool with rules of its own that yarn, pnpm or bun run by name (after
  // run, or in place of a subcommand) is judged as that tool.
  if (name != "npm") {
    // k is the place of the possible tool in p.rest: 1 for yarn run eslint src, 0 for yarn eslint
    // src. Both end up judged as eslint with the argument src.
    size_t k = sub == "run" || sub == "run-script" ? 1 : 0;
    if (k < p.rest.size() && RunnableTool(ProgramName(p.rest[k].text)))
      return Allowed(ProgramName(p.rest[k].text), Drop(p.rest, k + 1));
  }
  const Finding F = Unlisted(name + " " + sub);
  for (const Word& w : words)
    if (w.text == "-g" || w.text == "--global" || w.text == "--location=global") return F;
  // judged is what the manager reads for itself; the rest goes to the script. It must stay a
  // prefix of words, because the later loop starts at index judged.size(). yarn run lint --fix
  // gives run lint, and npm test -- --watch gives test.
  Words judged;
  static const Set kScripts = {"test", "t", "start", "lint", "build"};
  // test and build are missing because in bun they are its own commands, not package scripts, so
  // all their words go through Gate.
  static const Set kBunScripts = {"t", "start", "lint"};
  if (name == "npm") {
    for (const Word& w : words) {
      if (w.text == "--") break;
      judged.push_back(w);
    }
  } else if (sub == "run" || sub == "run-script") {
    judged.assign(words.begin(), words.begin() + static_cast<long>(at) + 1);
    // Flags between run and the script's name still belong to the manager. The name is the last
    // word taken.
    for (size_t k = at + 1; k < words.size(); ++k) {
      judged.push_back(words[k]);
      if (!StartsWith(words[k].text, "-")) break;
    }
  } else if ((name != "bun" && kScripts.count(sub)) || (name == "bun" && kBunScripts.count(sub))) {
    judged.assign(words.begin(), words.begin() + static_cast<long>(at) + 1);
  } else {
    judged = words;
  }
  if (auto f = Gate(name, judged, F).first) return f;
  // bun runs a file as readily as a script of the package.
  if (name == "bun" && sub == "run") {
    for (size_t k = at + 1; k < words.size(); ++k) {
      const Word& w = words[k];
      // The first word that is not a flag is what bun will run, and the break below ends the
      // search there. A plain name such as dev is a script, while ./tool.ts is a file and must
      // pass CodeInside.
      if (StartsWith(w.text, "-")) continue;
      if (w.text.find_first_of("./\\") != std::string::npos && !CodeInside(false, w)) {
        auto r = w.dynamic || w.tilde ? std::nullopt : Resolve(w.text);
        return Finding{"code", r ? Display(*r) : w.text, ""};
      }
      break;
    }
  }
  // Words handed on to a script may name files of code for the tool the
  // script runs: those must lie in the project.
  for (size_t k = judged.size(); k < words.size(); ++k) {
    std::string t = words[k].text;
    if (StartsWith(t, "-")) {
      // --config=../x.js is cut down to ../x.js. A flag without "=" is skipped, and a value in the
      // next word gets its own turn in the loop.
      size_t eq = t.find('=');
      if (eq == std::string::npos) continue;
      t = t.substr(eq + 1);
    }
    if (t.empty() || t == "--") continue;
    bool pathlike = t.find('/') != std::string::npos || t[0] == '~' || t[0] == '.' ||
                    (env.windows && t.find('\\') != std::string::npos);
    if (!pathlike) continue;
    // The copy keeps the dynamic and tilde marks of the whole word while its text is narrowed to
    // the path.
    Word w = words[k];
    w.text = t;
    if (!CodeInside(false, w)) {
      auto r = w.dynamic || w.tilde ? std::nullopt : Resolve(t);
      return Finding{"code", r ? Display(*r) : t, ""};
    }
  }
  static const Set kAccepted = {"i", "t", "ci", "ls", "run", "why", "info", "lint", "list", "test", "view",
                                "build", "start", "install", "outdated", "run-script"};
  // Reading subcommands run none of the project's scripts.
  static const Set kReading = {"ls", "why", "info", "list", "view", "outdated"};
  if (kAccepted.count(sub)) return kReading.count(sub) ? std::nullopt : RunsHere();
  if (sub == "add" && name != "npm") return RunsHere();
  if (sub == "audit") return at + 1 < words.size() && words[at + 1].text == "fix" ? MaybeFinding(F) : std::nullopt;
  if (sub == "publish")
    for (const Word& w : words)
      if (w.text == "--dry-run") return std::nullopt;
  return F;
}

// Judges a program started through a package runner. A program given as a path goes to
// ProgramStep; a bare name passes only as a known checker or as tsx with a file in the project.
MaybeFinding Rules::Runner(const std::string& name, const Words& words, const Finding& fallback) {
  auto [f, p] = Gate(name, words, fallback, true);
  if (f) return f;
  if (p.rest.empty()) return fallback;
  Word first = p.rest[0];
  if (env.windows) first.text = Replace(first.text, '\\', '/');
  Words args = Drop(p.rest, 1);
  if (first.text.find('/') != std::string::npos) return ProgramStep(args, first);
  std::string prog = ProgramName(first.text);
  if (IsChecker(prog)) return Allowed(prog, args);
  if (prog == "tsx") {
    if (!args.empty() && !StartsWith(args[0].text, "-") && InProject(args[0])) return RunsHere(false);
    return Unlisted(name + " tsx");
  }
  return Unlisted(name + " " + prog);
}

// Steps over the interpreter's flags to the script, then judges the script. -m ends the walk
// early, since every word after the module belongs to that module.
MaybeFinding Rules::PythonSafe(const Words& words, const Finding& fallback) {
  size_t k = 0;
  while (k < words.size() && StartsWith(words[k].text, "-") && words[k].text != "-") {
    const std::string& t = words[k].text;
    if (t == "-u" || t == "-B" || t == "-O" || t == "-OO") {
      ++k;
    } else if (t == "-W") {
      // If the value is missing, k lands past the end and the check after the loop returns the
      // fallback.
      k += 2;
    } else if (t == "-X") {
      // Only the -X options that neither load a module nor write a file.
      static const Set kX = {"dev", "utf8", "importtime", "tracemalloc", "faulthandler", "warn_default_encoding",
                             "no_debug_ranges", "frozen_modules", "int_max_str_digits", "showrefcount", "cpu_count",
                             "gil", "perf"};
      // Only the part before "=" is looked up, so importtime=2 counts as importtime. Without "="
      // the whole word is used.
      if (k + 1 >= words.size() || !kX.count(words[k + 1].text.substr(0, words[k + 1].text.find('=')))) return fallback;
      k += 2;
    } else if (t == "-m") {
      if (k + 1 >= words.size()) return fallback;
      const std::string module = words[k + 1].text;
      Words rest = Drop(words, k + 2);
      if (IsChecker(module)) return Allowed(module, rest);
      if (module == "unittest") {
        auto [f, p] = Gate("unittest", rest, fallback);
        if (f) return f;
        if (auto g = RunsHere()) return g;
        return Paths(p.operands, true, true);
      }
      if (module == "pip" && !rest.empty() && (rest[0].text == "list" || rest[0].text == "show"))
        return Gate("pip " + rest[0].text, Drop(rest, 1), fallback).first;
      if (module == "venv" && rest.size() == 1 && (rest[0].text == ".venv" || rest[0].text == "venv")) return std::nullopt;
      return fallback;
    } else {
      return fallback;
    }
  }
  // With no script Python reads code interactively, and with "-" from standard input, so the words
  // do not show what would run.
  if (k >= words.size() || words[k].text == "-") return fallback;
  // An installed tool run through the interpreter is judged as that tool;
  // the database commands of a project's manage.py are that database's.
  if (auto tool = ToolOf(words[k], true)) return Allowed(*tool, Drop(words, k + 1));
  if (ProgramName(words[k].text) == "manage.py" && k + 1 < words.size() &&
      (words[k + 1].text == "dbshell" || words[k + 1].text == "flush"))
    return fallback;
  return InProject(words[k]) ? RunsHere(false) : MaybeFinding(fallback);
}

// Gate runs twice: first for go itself, to find the subcommand, then with that subcommand's own
// key for the words behind it.
MaybeFinding Rules::GoSafe(const Words& words, const Finding& fallback) {
  auto [f, p] = Gate("go", words, fallback, true);
  if (f) return f;
  if (p.rest.empty()) return fallback;
  const std::string sub = p.rest[0].text;
  std::string key;
  Words judged;
  static const Set kMod = {"tidy", "download", "verify", "why", "graph"};
  static const Set kSubs = {"test", "build", "vet", "run", "fmt", "list", "env", "version"};
  if (sub == "mod") {
    if (p.rest.size() < 2 || !kMod.count(p.rest[1].text)) return fallback;
    key = "go mod";
    judged = Drop(p.rest, 2);
  } else if (kSubs.count(sub)) {
    key = "go " + sub;
    judged = Drop(p.rest, 1);
  } else {
    return fallback;
  }
  const Finding F = Unlisted("go " + sub);
  auto [g, q] = Gate(key, judged, F);
  if (g) return g;
  // With -mod=mod the go command may rewrite go.mod, so a build or test would change more than it
  // shows.
  if (auto it = q.values.find("mod"); it != q.values.end())
    for (const Word& v : it->second)
      if (v.text == "mod") return F;
  // An "@" picks a module version, as in tool@latest, which go would fetch from elsewhere.
  for (const Word& o : q.operands)
    if (o.text.find('@') != std::string::npos) return F;
  if (!q.rest.empty() && q.rest[0].text.find('@') != std::string::npos) return F;
  // Separates folders given relative to the current one from import paths: ./cmd is dotted, fmt is
  // not.
  auto dotted = [&](const Word& w) {
    std::string t = env.windows ? Replace(w.text, '\\', '/') : w.text;
    return t == "." || StartsWith(t, "./");
  };
  if (sub == "run") {
    if (q.rest.empty()) return F;
    const Word& prog = q.rest[0];
    std::string t = env.windows ? Replace(prog.text, '\\', '/') : prog.text;
    if ((dotted(prog) || EndsWith(t, ".go")) && InProject(prog)) return RunsHere(false);
    return F;
  }
  // A null answer does not end the judgement here; the operands must still pass the loop below.
  if (sub == "test" || sub == "build" || sub == "vet")
    if (auto h = RunsHere(sub == "test")) return h;
  static const RE2 kEnvName("^[A-Z0-9_]+$");
  // env takes plain variable names, so GOPATH passes and GOPATH=x does not. The names all, std and
  // cmd stand for package sets, not folders, and are accepted for list by the empty branch.
  for (const Word& o : q.operands) {
    if (sub == "env") {
      if (!RE2::FullMatch(o.text, kEnvName)) return F;
    } else if (sub == "version") {
      if (!InProject(o)) return F;
    } else if (sub == "list" && (o.text == "all" || o.text == "std" || o.text == "cmd")) {
    } else if (!dotted(o) || !InProject(o)) {
      return F;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::agents::guard
