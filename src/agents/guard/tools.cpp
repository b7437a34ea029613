// Tool risk rules: git work that can be thrown away or force-pushed, in-place
// edits, inline code, ssh, download outputs, patches and destructive SQL.
#include <set>

#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::guard {
namespace {

using Set = std::set<std::string, std::less<>>;

bool Cluster(std::string_view t) { return t.size() > 1 && t[0] == '-' && t[1] != '-'; }
bool ClusterHas(std::string_view t, char c) { return Cluster(t) && t.find(c, 1) != std::string_view::npos; }

bool Has(const std::vector<std::string>& texts, std::string_view t) {
  for (const std::string& x : texts)
    if (x == t) return true;
  return false;
}

struct Interpreter {
  Set options;
  std::string letters;
};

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

}  // namespace

void Rules::Git(const Words& args, int depth) {
  std::vector<std::string> texts = Texts(args);
  size_t idx = GitSubcommand(texts);
  // Settings given with -c whose values git runs as commands.
  for (size_t k = 0; k + 1 < idx && k + 1 < texts.size(); ++k) {
    if (texts[k] != "-c") continue;
    const std::string& kv = texts[k + 1];
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = LowerAscii(kv.substr(0, eq));
    std::string value = kv.substr(eq + 1);
    static const Set kCommands = {"core.pager", "core.editor", "core.sshcommand", "sequence.editor", "diff.external",
                                  "core.fsmonitor", "gpg.program", "credential.helper"};
    bool alias = StartsWith(key, "alias.") && StartsWith(value, "!");
    bool filter = StartsWith(key, "filter.") || (StartsWith(key, "pager.") && !value.empty());
    if (kCommands.count(key) || alias || filter) List(alias || StartsWith(value, "!") ? value.substr(1) : value, depth + 1);
  }
  if (idx >= texts.size()) return;
  const std::string& sub = texts[idx];
  Words rest_words(args.begin() + static_cast<long>(idx) + 1, args.end());
  std::vector<std::string> rest = Texts(rest_words);
  Words pos;
  for (const Word& w : rest_words)
    if (!StartsWith(w.text, "-")) pos.push_back(w);
  auto has = [&](std::string_view t) { return Has(rest, t); };
  auto any_cluster = [&](char c) {
    for (const std::string& t : rest)
      if (ClusterHas(t, c)) return true;
    return false;
  };

  if (sub == "push") {
    bool forced = has("--force") || has("--mirror") || has("--delete") || has("-d") || has("--prune") ||
                  any_cluster('f');
    for (const std::string& t : rest)
      if (StartsWith(t, "--force-with-lease")) forced = true;
    for (size_t k = 1; k < pos.size(); ++k)
      if (StartsWith(pos[k].text, "+") || StartsWith(pos[k].text, ":")) forced = true;
    if (!forced) return;
    std::string what;
    if (pos.size() > 1 && !pos.back().dynamic) {
      what = pos.back().text;
      if (StartsWith(what, "+")) what.erase(0, 1);
      size_t colon = what.rfind(':');
      if (colon != std::string::npos) what = what.substr(colon + 1);
      if (StartsWith(what, "refs/heads/")) what = what.substr(11);
    }
    Add("forcePush", what);
  } else if (sub == "clean") {
    bool forced = has("--force") || any_cluster('f');
    bool dry = has("--dry-run") || any_cluster('n');
    if (forced && !dry) Add("discard", "git clean");
  } else if (sub == "reset") {
    if (has("--hard")) Add("discard", "git reset --hard");
  } else if (sub == "stash") {
    if (!pos.empty() && pos[0].text == "drop") Add("discard", "git stash drop");
    if (!pos.empty() && pos[0].text == "clear") Add("discard", "git stash clear");
  } else if (sub == "branch") {
    // Clustered forms (-df, -Df) delete as surely as -D.
    bool del = has("-d") || has("--delete") || any_cluster('d');
    bool force = has("-f") || has("--force") || any_cluster('f');
    if (has("-D") || any_cluster('D') || (del && force)) {
      Add("discard", "git branch -D");
    } else if (has("-M") || any_cluster('M')) {
      // Moving or copying with force resets the branch of the new name.
      Add("discard", "git branch -M");
    } else if (has("-C") || any_cluster('C')) {
      Add("discard", "git branch -C");
    } else if (force) {
      Add("discard", "git branch -f");
    }
  } else if (sub == "switch") {
    if (has("-f") || has("--force") || has("--discard-changes")) Add("discard", "git switch -f");
    bool create = has("-C") || has("--force-create");
    for (const std::string& t : rest)
      if (StartsWith(t, "--force-create=") || (StartsWith(t, "-C") && t.size() > 2)) create = true;
    if (create) Add("discard", "git switch -C");
  } else if (sub == "worktree") {
    if (!pos.empty() && pos[0].text == "add")
      for (const std::string& t : rest)
        if (t == "-B" || (StartsWith(t, "-B") && t.size() > 2)) Add("discard", "git worktree add -B");
  } else if (sub == "fetch" || sub == "pull") {
    // A refspec forced with "+", or with --force, resets the local ref it
    // names; with --prune, one that maps into local branches deletes them.
    bool force = has("-f") || has("--force");
    bool prune = has("-p") || has("--prune") || has("--prune-tags") || has("-P");
    for (size_t k = 1; k < pos.size(); ++k) {
      const std::string& spec = pos[k].text;
      bool mapped = spec.find(':') != std::string::npos;
      if (StartsWith(spec, "+") || (force && mapped)) {
        Add("discard", "git " + sub + " " + spec);
      } else if (prune && mapped && Contains(spec, "refs/heads/")) {
        Add("discard", "git " + sub + " --prune " + spec);
      }
    }
  } else if (sub == "update-ref") {
    for (const Word& w : pos)
      if (StartsWith(w.text, "refs/heads/") || w.text == "HEAD") {
        Add("discard", "git update-ref");
        break;
      }
  } else if (sub == "restore") {
    ParsedFlags p = ParseFlags("git restore", rest_words);
    bool index_only = p.bad.empty() && (p.seen.count("staged") || p.seen.count("S")) &&
                      !p.seen.count("worktree") && !p.seen.count("W");
    if (!index_only) Add("discard", "git restore");
  } else if (sub == "checkout") {
    bool paths = false;
    for (size_t k = 0; k < rest.size(); ++k)
      if (rest[k] == "--" && k + 1 < rest.size()) paths = true;
    if (paths || has(".") || has("-f") || has("--force")) {
      Add("discard", "git checkout");
      return;
    }
    if (has("-B")) {
      Add("discard", "git checkout -B");
      return;
    }
    if (has("-b")) return;
    // A file named after the branch or commit is restored over its changes.
    for (const Word& w : pos) {
      if (w.dynamic) continue;
      auto r = Resolve(w.text);
      if (r && env.Exists(*r)) {
        Add("discard", "git checkout");
        return;
      }
    }
  } else if (sub == "rebase") {
    for (size_t k = 0; k < rest.size(); ++k) {
      if ((rest[k] == "-x" || rest[k] == "--exec") && k + 1 < rest.size()) List(rest[k + 1], depth + 1);
      if (StartsWith(rest[k], "--exec=")) List(rest[k].substr(7), depth + 1);
    }
  } else if (sub == "submodule" || sub == "bisect") {
    // submodule foreach runs its text in a shell; bisect run its command.
    for (size_t k = 0; k < rest.size(); ++k) {
      if (sub == "submodule" && rest[k] == "foreach") {
        size_t j = k + 1;
        while (j < rest.size() && StartsWith(rest[j], "-")) ++j;
        std::vector<std::string> text(rest.begin() + static_cast<long>(std::min(j, rest.size())), rest.end());
        List(Join(text, " "), depth + 1);
        break;
      }
      if (sub == "bisect" && rest[k] == "run" && k + 1 < rest.size()) {
        Cmd run;
        run.words.assign(rest_words.begin() + static_cast<long>(k) + 1, rest_words.end());
        Command(run, false, depth + 1);
        break;
      }
    }
  } else if (sub == "difftool") {
    for (size_t k = 0; k < rest.size(); ++k) {
      if ((rest[k] == "-x" || rest[k] == "--extcmd") && k + 1 < rest.size()) List(rest[k + 1], depth + 1);
      if (StartsWith(rest[k], "--extcmd=")) List(rest[k].substr(9), depth + 1);
    }
  } else if (sub == "filter-repo") {
    Add("discard", "git filter-repo");
  } else if (sub == "filter-branch") {
    Add("discard", "git filter-branch");
    for (size_t k = 0; k + 1 < rest.size(); ++k)
      if (StartsWith(rest[k], "--") && EndsWith(rest[k], "-filter")) List(rest[k + 1], depth + 1);
  }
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
    if (script.count(t)) {
      given = true;
      ++k;
      continue;
    }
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
  if (!given && !operands.empty()) operands.erase(operands.begin());
  for (const Word& w : operands) Outside(w);
}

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
  auto program = [&](std::string_view value) {
    std::string v(TrimBlank(value));
    if (!v.empty() && (v[0] == '\'' || v[0] == '"')) v = v.substr(1);
    v = v.substr(0, v.find_first_of(" \t'\""));
    if (v.empty()) {
      Add("code", "go");
      return;
    }
    auto r = v.find('/') != std::string::npos || (env.windows && v.find('\\') != std::string::npos) ? Resolve(v)
                                                                                                  : std::nullopt;
    Add("code", r ? Display(*r) : ProgramName(v));
  };
  for (size_t k = 0; k < args.size(); ++k) {
    std::string t = args[k].text;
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
      for (std::string_view opt : {"-extld=", "-extld "}) {
        size_t at = flags.find(opt);
        if (at != std::string_view::npos) program(flags.substr(at + opt.size()));
      }
      if (Contains(flags, "-extldflags")) Add("code", "go " + name.substr(1));
    }
  }
}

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
    if (target && target->text != "-") Outside(*target);
  }
}

bool Rules::Patch(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char32_t r : Runes(text)) {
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
    if (path.empty() || !r) {
      Add("unknown", "");
      safe = false;
      continue;
    }
    if (InsideProject(*r, true)) continue;
    safe = false;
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

void Rules::Sql(std::string_view text) {
  static const RE2* kDestructive = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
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

}  // namespace quillmere::guard
