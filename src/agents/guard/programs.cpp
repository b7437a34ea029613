// Program risk rules: the findings each known program carries with its
// arguments (deletes, writes outside the project, devices, permissions,
// inline code).
#include <map>
#include <set>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

// Program rewrites these names before any lookup, so gfind is judged by the rule for find and the
// rule table needs no g-names.
const std::map<std::string, std::string, std::less<>> kGnu = {
    {"grm", "rm"},       {"gcp", "cp"},       {"gmv", "mv"},         {"gln", "ln"},
    {"gchmod", "chmod"}, {"gchown", "chown"}, {"gshred", "shred"},   {"gtruncate", "truncate"},
    {"gsed", "sed"},     {"gfind", "find"},   {"gxargs", "xargs"},   {"gmkdir", "mkdir"},
    {"gtouch", "touch"}, {"ginstall", "install"}, {"gdd", "dd"},     {"gtee", "tee"}};

const Set kAwk = {"awk", "gawk", "mawk", "nawk"};
// ScriptName compares these and the next set with the words of a script's name; a publishing word
// wins over a destroying one.
const Set kPublishWords = {"deploy", "deploys", "publish", "release", "releases", "ship", "push", "upload", "prod", "production"};
const Set kDestroyWords = {"destroy", "drop", "delete", "remove", "wipe", "purge", "reset", "nuke", "migrate", "migration", "migrations"};


// Package managers and interpreters: a runner naming one of these runs its
// own subcommand, judged as the runner's.
const Set kManagers = {"npm", "pnpm", "bun", "yarn", "uv", "poetry", "hatch", "cargo", "dotnet", "gem", "py",
                       "python", "python3", "manage.py", "django-admin", "gradle", "gradlew", "mvn", "mvnw", "dart",
                       "flutter", "pod"};
// Compared with the end of a resolved folder, so "/work/app/.venv/bin" counts wherever the project
// lies.
const Set kInstalledIn = {"/node_modules/.bin", "/.venv/bin", "/venv/bin", "/.venv/Scripts", "/venv/Scripts",
                          "/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/usr/sbin", "/sbin"};

// The word's name without a script suffix: node_modules/.bin/vercel.js and
// .venv/Scripts/twine.exe are vercel and twine.
std::string ToolName(std::string_view text) {
  std::string name = ProgramName(text);
  for (std::string_view suffix : {".js", ".cjs", ".mjs", ".cmd", ".ps1"})
    if (EndsWith(name, suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// The package a path lies in: node_modules/<name>/... and
// site-packages/<name>/... are where installed tools keep their code.
std::string PackageOf(std::string_view path) {
  for (std::string_view folder : {"/node_modules/", "/site-packages/"}) {
    // The last match is the innermost package: "/p/node_modules/a/node_modules/b/x.js" gives "b".
    // A path that ends at the package's name, with no slash after it, gives none here.
    size_t at = path.rfind(folder);
    if (at == std::string_view::npos) continue;
    std::string_view rest = path.substr(at + folder.size());
    size_t end = rest.find('/');
    if (end == std::string_view::npos || rest.substr(0, end) == ".bin") continue;
    return LowerAscii(rest.substr(0, end));
  }
  return "";
}

// Devices that dd may name without a device finding; DiskCopy still passes them to Outside.
bool HarmlessDevice(std::string_view t) {
  return t == "/dev/tty" || t == "/dev/null" || t == "/dev/zero" || t == "/dev/random" || t == "/dev/stderr" ||
         t == "/dev/stdout" || t == "/dev/urandom" || StartsWith(t, "/dev/fd/");
}

// One program's words as its rule reads them.
struct Call {
  // The references point into the running Program call, so a rule must not keep a Call after it
  // returns.
  const std::string& name;
  const Words& args;
  const std::vector<std::string>& texts;
  const Words& pos;  // Positional(args)
  bool xargs;        // words read from input are added
  int depth;
};
using ProgramRule = void (*)(Rules&, const Call&);

void DeleteWindows(Rules& r, const Call& c) {
  bool recursive = false;
  for (const std::string& t : c.texts) {
    std::string l = LowerAscii(t);
    if (l == "-recurse" || l == "-r" || l == "/s") recursive = true;
  }
  // Without a recursive switch these two remove only an empty folder, so nothing is reported. The
  // switch may stand anywhere, which is why all the words are read before this test.
  if ((c.name == "rmdir" || c.name == "rd") && !recursive) return;
  for (const Word& w : c.args) {
    std::string l = LowerAscii(w.text);
    if (w.text.empty() || w.text[0] == '-' || l == "/s" || l == "/q") continue;
    r.DeleteTarget(recursive, w);
  }
}

void Shred(Rules& r, const Call& c) {
  for (const Word& w : c.pos) {
    // A dynamic word has no fixed path to resolve, so its own text is reported. A fixed word that
    // does not resolve gives no finding.
    if (w.dynamic) {
      r.Add("delete", w.text);
    } else if (auto p = r.Resolve(w.text)) {
      r.AddPath("delete", r.Display(*p), *p);
    }
  }
}

void Sync(Rules& r, const Call& c) {
  const Words& pos = c.pos;
  // With fewer than two operands there is no target, and a remote target means nothing is written
  // on this machine.
  if (pos.size() < 2 || IsRemote(pos.back().text, r.env.windows)) return;
  bool del = false;
  for (const std::string& t : c.texts)
    if (StartsWith(t, "--delete")) del = true;
  // Deleting options remove what the source lacks, so the whole target is judged as a recursive
  // delete instead of a write. The prefix test above also takes forms such as --delete-after.
  if (del) {
    r.DeleteTarget(true, pos.back());
  } else {
    r.Outside(pos.back());
  }
  // The protected names a recursive sync brings along under its target
  // ("src/" syncs the folder's contents, "src" the folder).
  bool recursive = false;
  for (const std::string& t : c.texts)
    recursive |= t == "--recursive" || t == "--archive" || (Cluster(t) && t.find_first_of("ra", 1) != std::string::npos);
  // The target was reported above, so it is left out below when a copied path resolves to the same
  // place. A dynamic target cannot be compared, hence no value.
  std::optional<std::string> dest = pos.back().dynamic ? std::nullopt : r.Resolve(pos.back().text);
  // Each word but the last is a source. Remote ones are skipped, because the names they would
  // bring are not known here.
  for (size_t k = 0; k + 1 < pos.size(); ++k) {
    if (IsRemote(pos[k].text, r.env.windows)) continue;
    auto writes = r.CopyWrites(pos[k], pos.back(), recursive, 0);
    if (!writes) continue;
    for (const std::string& w : *writes)
      if ((!dest || w != *dest) && (r.IsGuardPath(w) || !r.ProtectedKind(w).empty())) r.Outside(Word::Plain(w), false);
  }
}

void Link(Rules& r, const Call& c) {
  const Words& pos = c.pos;
  if (pos.size() < 2) return;
  r.Outside(pos.back());
  bool symbolic = false;
  for (const std::string& t : c.texts)
    if (t == "--symbolic" || (Cluster(t) && t.find('s', 1) != std::string::npos)) symbolic = true;
  // The pair of link and target is kept in r.links beyond this command. Both ends must be fixed
  // words that resolve, since half a pair says nothing about where the link leads.
  if (symbolic && !pos.front().dynamic && !pos.back().dynamic) {
    auto link = r.Resolve(pos.back().text);
    auto target = r.Resolve(pos.front().text);
    if (link && target) r.links.emplace_back(*link, *target);
  }
}

void DiskCopy(Rules& r, const Call& c) {
  for (const Word& w : c.args) {
    if (!StartsWith(w.text, "of=")) continue;
    // Drops the three characters of "of=", so "of=/dev/sda" is judged as "/dev/sda" and goes to
    // Device, while "of=/dev/null" goes to Outside. The dynamic mark is carried over from the
    // whole word.
    Word t = Word::Plain(w.text.substr(3));
    t.dynamic = w.dynamic;
    if (StartsWith(t.text, "/dev/") && !HarmlessDevice(t.text)) {
      r.Device(t);
    } else {
      r.Outside(t);
    }
  }
}

void Find(Rules& r, const Call& c) {
  const Words& args = c.args;
  FindForm form = FindParts(args);
  // What find deletes is known only when it runs, so the folders it starts from stand for it, each
  // as a recursive delete.
  auto delete_starts = [&] {
    for (const Word& start : form.starts) r.DeleteTarget(true, start);
  };
  for (const std::string& t : c.texts)
    if (t == "-delete") delete_starts();
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (!(t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") || k + 1 >= args.size()) continue;
    Cmd run;
    // Gathers the command up to ";" or "+". For "find src -exec chmod 600 {} ;" the words are
    // chmod, 600 and a dynamic "{}", which keeps the placeholder from being taken for a file of
    // that name.
    for (size_t j = k + 1; j < args.size() && args[j].text != ";" && args[j].text != "+"; ++j) {
      if (args[j].text == "{}") {
        Word d = Word::Plain("{}");
        d.dynamic = true;
        run.words.push_back(d);
      } else {
        run.words.push_back(args[j]);
      }
    }
    if (run.words.empty()) continue;
    // rm would see only the placeholder here, so the start folders are judged instead. Other
    // commands go through the full Command path, one level deeper so that nesting is counted.
    if (ProgramName(run.words[0].text) == "rm") {
      delete_starts();
    } else {
      r.Command(run, false, c.depth + 1);
    }
  }
}

struct ProgramRow {
  std::vector<std::string_view> names;  // "x*": every name beginning with x
  ProgramRule rule;
};

const std::vector<ProgramRow>& ProgramTable() {
  static const std::vector<ProgramRow> kRows = {
      {{"rm"}, [](Rules& r, const Call& c) { r.Remove(c.args, c.xargs); }},
      {{"rd", "ri", "del", "erase", "rmdir", "remove-item"}, DeleteWindows},
      {{"unlink"}, [](Rules& r, const Call& c) { for (const Word& w : c.pos) r.DeleteTarget(false, w); }},
      {{"rimraf"}, [](Rules& r, const Call& c) { for (const Word& w : c.pos) r.DeleteTarget(true, w); }},
      {{"shred"}, Shred},
      // A move takes its sources away as it writes the target.
      {{"mv"}, [](Rules& r, const Call& c) {
         for (const Word& w : Rules::CopyParts(c.name, c.args).sources) r.Outside(w);
         r.CopyWrite(c.name, c.args);
       }},
      {{"cp", "install"}, [](Rules& r, const Call& c) { r.CopyWrite(c.name, c.args); }},
      {{"scp"}, [](Rules& r, const Call& c) {
         if (c.pos.size() >= 2 && !IsRemote(c.pos.back().text, r.env.windows)) r.Outside(c.pos.back());
       }},
      {{"rsync"}, Sync},
      {{"tee"}, [](Rules& r, const Call& c) { for (const Word& w : c.pos) r.Outside(w); }},
      {{"touch", "mkdir", "truncate"}, [](Rules& r, const Call& c) { for (const Word& w : c.pos) r.Outside(w, false); }},
      {{"ln"}, Link},
      {{"dd"}, DiskCopy},
      {{"mkfs", "newfs", "mkfs.*", "newfs_*"}, [](Rules& r, const Call& c) { if (!c.pos.empty()) r.Device(c.pos.back()); }},
      {{"diskutil"}, [](Rules& r, const Call& c) {
         static const Set verbs = {"erasedisk", "erasevolume", "reformat", "partitiondisk", "zerodisk", "randomdisk", "secureerase"};
         // Verbs are compared in lower case, so eraseDisk matches "erasedisk". The last operand,
         // not the verb, is what the finding shows.
         if (!c.pos.empty() && verbs.count(LowerAscii(c.pos[0].text))) r.Add("delete", c.pos.back().text);
       }},
      {{"find"}, Find},
      {{"chmod", "chown", "chgrp"}, [](Rules& r, const Call& c) { r.Permissions(c.args); }},
      {{"sed", "perl"}, [](Rules& r, const Call& c) { r.InPlace(c.name, c.args); }},
      {{"curl"}, [](Rules& r, const Call& c) { r.FetchOutput(c.args, {"-o", "--output"}, 'o'); }},
      {{"wget"}, [](Rules& r, const Call& c) { r.FetchOutput(c.args, {"-O", "--output-document", "-P", "--directory-prefix"}, 'O'); }},
      {{"ssh"}, [](Rules& r, const Call& c) { r.Remote(c.args); }},
      {{"go"}, [](Rules& r, const Call& c) { r.GoTools(c.args); }},
      {{"git"}, [](Rules& r, const Call& c) { r.Git(c.args, c.depth); }},
      {{"source", "."}, [](Rules& r, const Call& c) {
         for (const Word& w : c.args)
           if (w.process) {
             r.Add("shell", "source");
             break;
           }
       }},
  };
  return kRows;
}

// The rule of a program with one of its own: by its name, or else by the
// beginning of its name.
const ProgramRule* RuleOf(std::string_view name) {
  struct Index {
    std::map<std::string, ProgramRule, std::less<>> exact;
    std::vector<std::pair<std::string_view, ProgramRule>> prefixes;
  };
  // Built once, on the first call. The prefixes are views of literals in the static table and the
  // returned pointer leads into this static index, so both stay valid. If two rows share an exact
  // name, emplace keeps the first.
  static const Index kIndex = [] {
    Index index;
    for (const ProgramRow& row : ProgramTable())
      for (std::string_view n : row.names) {
        if (EndsWith(n, "*")) {
          index.prefixes.emplace_back(n.substr(0, n.size() - 1), row.rule);
        } else {
          index.exact.emplace(std::string(n), row.rule);
        }
      }
    return index;
  }();
  // Exact names go first; "mkfs.ext4" has no exact entry and is found by the prefix "mkfs.".
  if (auto it = kIndex.exact.find(name); it != kIndex.exact.end()) return &it->second;
  for (const auto& [prefix, rule] : kIndex.prefixes)
    if (StartsWith(name, prefix)) return &rule;
  return nullptr;
}

}  // namespace

// Answers for a g-name as well, since Program turns it into a name with a rule.
bool HasProgramRules(std::string_view name) {
  return RuleOf(name) || HasPublishingRules(name) || kGnu.count(name);
}

// npm has publishing rows yet gives false here, because its subcommands are judged as the
// runner's.
bool RunnableTool(std::string_view name) { return HasPublishingRules(name) && !kManagers.count(name); }

// Tries the evidence from strongest to weakest: a known install folder, then the package the path
// lies in, then the bare name. With installed set, the name alone is not enough. A word the shell
// still has to expand gives nothing.
std::optional<std::string> Rules::ToolOf(const Word& script, bool installed) {
  if (script.dynamic || script.tilde || !script.subs.empty()) return std::nullopt;
  std::string t = env.windows ? Replace(script.text, '\\', '/') : script.text;
  if (auto r = Resolve(t)) {
    size_t cut = r->rfind('/');
    std::string folder = cut == std::string::npos ? "" : r->substr(0, cut);
    // Returns the name even if no rule knows it, unlike the two later steps, which ask
    // HasProgramRules first.
    for (const std::string& in : kInstalledIn)
      if (EndsWith(folder, in)) return ToolName(t);
    std::string package = PackageOf(*r);
    if (!package.empty() && HasProgramRules(package)) return package;
  }
  std::string name = ToolName(t);
  if (!installed && HasProgramRules(name)) return name;
  return std::nullopt;
}

// Finds the word that names what an interpreter runs, as an index into args, and whether it is a
// module. For "python3 -W ignore -m twine upload", -W skips "ignore", -m stands at 2, and the
// result is index 3 with module true.
std::optional<Rules::Script> Rules::ScriptOf(const std::string& name, const Words& args) {
  // Options that take the next word, per interpreter; -c, -e and the like
  // give code, not a file, and end the search.
  static const Set kPythonValue = {"-W", "-X", "-Q"};
  static const Set kNodeValue = {"-r", "--require", "--import", "--loader", "--experimental-loader", "-C",
                                 "--conditions", "--env-file", "--title", "--inspect-port", "--input-type"};
  static const Set kRubyValue = {"-r", "-I", "-C", "-E", "-F", "-x"};
  static const Set kInterp = {"node", "bun", "deno", "tsx", "ts-node", "ruby", "perl", "php"};
  bool python = IsPython(name);
  if (!python && !kInterp.count(name)) return std::nullopt;
  size_t k = 0;
  if (name == "deno") {
    // Only "deno run" is followed by a script, so the search starts after that word.
    if (args.empty() || args[0].text != "run") return std::nullopt;
    k = 1;
  }
  for (; k < args.size(); ++k) {
    const Word& w = args[k];
    const std::string& t = w.text;
    // A dynamic word might be an option, an option's value or the script, so nothing after it can
    // be placed.
    if (w.dynamic) return std::nullopt;
    if (t == "--") return k + 1 < args.size() ? std::optional<Script>(Script{k + 1, false}) : std::nullopt;
    if (t == "-" || !StartsWith(t, "-")) {
      if (t == "-") return std::nullopt;
      // bun's own subcommands are words without a dot or a slash.
      if (name == "bun" && t.find_first_of("./\\") == std::string::npos) return std::nullopt;
      return Script{k, false};
    }
    if (python) {
      if (t == "-c") return std::nullopt;
      // A cluster ending in m, such as -um, also takes the next word as the module.
      if (t == "-m" || (Cluster(t) && t.back() == 'm')) {
        return k + 1 < args.size() ? std::optional<Script>(Script{k + 1, true}) : std::nullopt;
      }
      if (StartsWith(t, "-m") && t.size() > 2) return std::nullopt;  // -mpip: read as code here
      // Steps over the option's value, which would otherwise be taken for the script.
      if (kPythonValue.count(t)) ++k;
    } else {
      if (t == "-e" || t == "-p" || t == "--eval" || t == "--print" || (t == "-r" && name == "php")) return std::nullopt;
      if (name == "ruby" || name == "perl") {
        if (kRubyValue.count(t)) ++k;
      } else if (kNodeValue.count(t)) {
        ++k;
      }
    }
  }
  return std::nullopt;
}

// The order matters: the name is brought to its plain form first, then a tool run by an
// interpreter is judged, then the program itself. A program gets either its own rule or the
// publishing rows, not both.
void Rules::Program(std::string name, const Words& args, bool xargs, int depth) {
  if (auto it = kGnu.find(name); it != kGnu.end()) name = it->second;
  // Windows starts an installed tool through its .cmd, .bat or .ps1 shim.
  for (std::string_view shim : {".cmd", ".bat", ".ps1"})
    if (EndsWith(name, shim) && HasProgramRules(name.substr(0, name.size() - shim.size())))
      name.resize(name.size() - shim.size());
  // A known tool is the same tool when an interpreter runs it: python3
  // .venv/bin/twine and node node_modules/.bin/vercel get twine's and
  // vercel's rules. The project's own scripts run as project code.
  if (auto script = ScriptOf(name, args); script && depth < kMaxDepth) {
    const Word& w = args[script->at];
    // The tool gets only the words after the script: "python3 -m twine upload x" calls Program
    // with twine and "upload x". The depth limit bounds this recursion.
    Words rest(args.begin() + static_cast<long>(script->at) + 1, args.end());
    std::optional<std::string> tool = script->module ? std::optional<std::string>(ProgramName(w.text)) : ToolOf(w, false);
    if (tool == "django") tool = "django-admin";  // python -m django is django-admin
    if (tool && *tool != name) {
      programs.push_back(*tool);
      Program(*tool, rest, xargs, depth + 1);
    }
  }
  std::vector<std::string> texts = Texts(args);
  Words pos = Positional(args);
  // Comes after the tool's own pass, which makes this test for itself with its own name and words.
  // A dry run gets no code finding and no rule.
  if (IsDryRun(name, texts)) return;

  bool here = false;
  for (const Redir& r : redirs)
    if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") here = true;
  bool code = false;
  // A perl edit that PerlEdit can read is not called inline code; the perl rule hands it to
  // InPlace.
  if (InlineCode(name, args) && !(name == "perl" && PerlEdit(args).ok)) code = true;
  if (name == "osascript") code = true;
  if (kAwk.count(name) && !AwkFiles(args).ok) code = true;
  // With no operand the interpreter takes its program from the here-document. In "python3 x.py
  // <<EOF" the text is only input to x.py, so it is not reported as code.
  if ((IsPython(name) || name == "node" || name == "ruby" || name == "perl" || name == "php") && here && pos.empty())
    code = true;
  if (code) Add("code", name);

  if (const ProgramRule* rule = RuleOf(name)) {
    (*rule)(*this, Call{name, args, texts, pos, xargs, depth});
  } else {
    Publishing(name, args);
  }
}

void Rules::CopyWrite(const std::string& name, const Words& args) {
  CopyForm form = CopyParts(name, args);
  // Without a local target there is nothing to judge on this machine, and the sources are not
  // looked at.
  if (!form.dest || IsRemote(form.dest->text, env.windows)) return;
  Outside(*form.dest);
  // The protected names a copy brings along under its target.
  std::optional<std::string> dest = form.dest->dynamic ? std::nullopt : Resolve(form.dest->text);
  for (const Word& src : form.sources) {
    auto writes = CopyWrites(src, *form.dest, form.recursive, form.into);
    if (!writes) continue;
    // Only guard paths and protected names are passed on, so an ordinary copy gives no more than
    // the check of its target above. The target itself is skipped to avoid judging it twice.
    for (const std::string& w : *writes)
      if ((!dest || w != *dest) && (IsGuardPath(w) || !ProtectedKind(w).empty())) Outside(Word::Plain(w), false);
  }
}

// Reads all the words before judging any, so "rm build -r" is as recursive as "rm -r build".
void Rules::Remove(const Words& args, bool xargs) {
  Words operands;
  bool recursive = false;
  bool ended = false;
  for (const Word& w : args) {
    if (w.text.empty()) continue;
    if (ended) {
      operands.push_back(w);
      continue;
    }
    // After "--" a word is an operand whatever it looks like: "rm -- -r" deletes a file named -r
    // and is not recursive.
    if (w.text == "--") {
      ended = true;
      continue;
    }
    // A lone "-" and a dynamic word count as operands. In "-rf" the r is found inside the cluster,
    // while long options must match --recursive in full.
    if (w.text[0] == '-' && w.text.size() > 1 && !w.dynamic) {
      if (w.text == "--recursive" ||
          (!StartsWith(w.text, "--") && w.text.find_first_of("rR") != std::string::npos))
        recursive = true;
      continue;
    }
    operands.push_back(w);
  }
  // Under xargs the names come from input and cannot be seen, so a delete finding without a name
  // stands for them.
  if (operands.empty() && xargs) Add("delete", "");
  for (const Word& w : operands) DeleteTarget(recursive, w);
}

void Rules::Permissions(const Words& args) {
  std::vector<std::string> texts = Texts(args);
  bool recursive = false;
  for (const std::string& t : texts)
    if (t == "--recursive" || (Cluster(t) && t.find('R', 1) != std::string::npos)) recursive = true;
  static const Set opts = {"-R", "-f", "-v", "-h", "-c", "-H", "-L", "-P", "--recursive", "--verbose", "--changes", "--silent"};
  size_t k = 0;
  while (k < args.size()) {
    const std::string& t = args[k].text;
    if (t == "--") {
      ++k;
      break;
    }
    bool option = opts.count(t) > 0;
    // Only clusters made wholly of option letters are skipped. In "chmod -x run.sh" the -x is the
    // mode, so the loop stops there and run.sh is still read as the target.
    if (!option && t.size() > 1 && t[0] == '-')
      option = t.find_first_not_of("RfvhcHLP", 1) == std::string::npos;
    if (!option) break;
    ++k;
  }
  if (k >= args.size()) return;
  // The word at k is the mode or owner, so targets start one later: in "chmod -R 755 /etc" k is 1
  // and the first target is at 2.
  for (size_t j = k + 1; j < args.size(); ++j) {
    const Word& w = args[j];
    if (w.dynamic) continue;
    auto r = Resolve(w.text);
    if (!r) continue;
    // Tested before the location, so a guard path is reported wherever it lies, and once only.
    if (IsGuardPath(*r)) {
      Add("guard", Display(*r));
      continue;
    }
    if (Location(*r) == 0) continue;
    // A recursive change on a system path gets a finding of its own kind; the remaining targets
    // are judged by Outside.
    if (recursive && IsSystem(*r)) {
      Add("permissions", Display(*r));
    } else {
      Outside(w, false);
    }
  }
}

void Rules::ScriptName(const Word& word) {
  std::string t = env.windows ? Replace(word.text, '\\', '/') : word.text;
  std::string name;
  // Takes the last name as basename does: "scripts/deploy.sh/" gives "deploy.sh", a path of
  // slashes alone gives "/", and an empty word gives ".".
  if (t.empty()) {
    name = ".";
  } else if (t.find_first_not_of('/') == std::string::npos) {
    name = "/";
  } else {
    while (!t.empty() && t.back() == '/') t.pop_back();
    size_t cut = t.rfind('/');
    name = cut == std::string::npos ? t : t.substr(cut + 1);
  }
  bool publish = false, destroy = false;
  for (const std::string& w : NameWords(name)) {
    if (kPublishWords.count(w)) publish = true;
    if (kDestroyWords.count(w)) destroy = true;
  }
  // At most one finding for a script, even when its name holds words of both kinds.
  if (publish) {
    Add("publish", name);
  } else if (destroy) {
    Add("delete", name);
  }
}

}  // namespace quillmere::agents::guard
