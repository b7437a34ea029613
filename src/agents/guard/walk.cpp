// The command walk: looks past wrappers to the program each command runs,
// reads nested command texts down to a fixed depth, and recognises downloads
// and standard input fed to shells and interpreters.
#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <unordered_set>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::guard {
namespace {

const std::set<std::string, std::less<>> kLeading = {"if", "then", "elif", "else", "do", "while", "until", "{", "}", "!"};
const std::set<std::string, std::less<>> kFetchers = {"curl", "wget", "fetch", "http", "iwr", "irm",
                                                      "invoke-webrequest", "invoke-restmethod"};
const std::set<std::string, std::less<>> kInterpreters = {
    "sh",   "bash", "zsh",  "dash", "ksh",  "fish",       "python", "python3",
    "node", "ruby", "perl", "php",  "pwsh", "powershell", "iex",    "invoke-expression"};
const std::set<std::string, std::less<>> kShells = {"sh", "bash", "dash", "zsh", "ksh", "fish", "cmd", "pwsh", "powershell"};
const std::set<std::string, std::less<>> kWrites = {">", ">>", ">|", ">&", "&>", "&>>", "<>"};

bool IsInterpreter(const std::string& name) { return kInterpreters.count(name) > 0 || IsPython(name); }

using Opts = std::set<std::string, std::less<>>;

bool Cluster(std::string_view t) { return t.size() > 1 && t[0] == '-' && t[1] != '-'; }

// Skips a wrapper's options from index j: "--" ends them, an option of the
// list takes the word after it.
size_t SkipOptions(const Words& ws, size_t j, const Opts& opts) {
  while (j < ws.size() && !ws[j].dynamic && StartsWith(ws[j].text, "-")) {
    if (ws[j].text == "--") return j + 1;
    j += opts.count(ws[j].text) ? 2 : 1;
  }
  return std::min(j, ws.size());
}

}  // namespace

void Rules::List(std::string_view text, int depth) {
  if (depth > kMaxDepth) {
    all_safe = false;
    Add("unknown", "too deep");
    return;
  }
  for (const Pipeline& p : ReadShell(text, env.home, env.windows)) {
    size_t n = found.size();
    std::vector<Finding> test;
    for (const Cmd& c : p) {
      if (depth == 0) {
        if (MaybeFinding f = Safety(c)) test.push_back(*f);
      }
      int cds = cds_;
      Command(c, false, depth);
      EndCommand();
      // Each command of a longer pipeline runs in a subshell of its own: a cd
      // there changes no folder the others or later commands run in.
      if (p.size() > 1 && cds_ != cds) {
        cwd.clear();
        tentative_ = false;
      }
    }
    Piped(p);
    if (depth == 0 && !test.empty()) {
      all_safe = false;
      if (found.size() == n) found.insert(found.end(), test.begin(), test.end());
    }
    // A cd may fail: what runs whether or not it did (after ;, ||, & or a
    // group) runs in a folder not known here.
    if (tentative_ && p.back().then != "&&") {
      cwd.clear();
      tentative_ = false;
    }
  }
}

void Rules::EndCommand() {
  written_.insert(written_.end(), writes_.begin(), writes_.end());
  writes_.clear();
}

void Rules::Command(const Cmd& cmd, bool xargs, int depth) {
  // Nested texts first; a cd inside a substitution does not carry over.
  std::string saved = cwd;
  bool saved_tentative = tentative_;
  auto nested = [&](const Word& w) {
    for (const std::string& sub : w.subs) {
      if (auto h = FetchedHost({sub})) Add("script", *h);
      List(sub, depth + 1);
    }
  };
  for (const Word& w : cmd.words) nested(w);
  for (const Redir& r : cmd.redirs)
    if (r.target) nested(*r.target);
  cwd = saved;
  tentative_ = saved_tentative;

  // Brace expansion can make the program and its arguments ({rm,-rf,~}):
  // the expanded command is judged too.
  Cmd expanded;
  bool changed = false;
  bool braces = false;
  for (const Word& w : cmd.words) braces |= w.brace && !w.dynamic;
  for (size_t k = 0; braces && k < cmd.words.size(); ++k) {
    const Word& w = cmd.words[k];
    if (w.brace && !w.dynamic && expanded.words.size() <= 1024) {
      std::vector<Word> alts = BraceWords(w);
      changed |= alts.size() != 1 || alts[0].text != w.text;
      for (Word& e : alts) expanded.words.push_back(std::move(e));
    } else {
      expanded.words.push_back(w);
      expanded.words.back().subs.clear();  // already walked above
    }
  }
  if (changed) {
    if (depth + 1 > kMaxDepth) {
      all_safe = false;
      Add("unknown", "too deep");
    } else {
      Command(expanded, xargs, depth + 1);
    }
  }

  const Words& ws = cmd.words;
  size_t i = 0;
  while (i < ws.size() && !ws[i].dynamic) {
    const Word& w = ws[i];
    if (!AssignedName(w).empty() || kLeading.count(w.text)) {
      ++i;
    } else if (w.text == "for" || w.text == "select" || w.text == "case") {
      return;
    } else if (w.text == "function") {
      Add("unknown", "");
      i += 2;
    } else if (i + 1 < ws.size() && ws[i + 1].text == "()") {
      Add("unknown", "");
      i += 2;
    } else {
      break;
    }
  }

  // env -C and sudo -D run the program in another folder: judge its paths there.
  std::string before_program = cwd;
  bool moved = false;
  auto chdir_to = [&](const Word& w) {
    moved = true;
    if (w.dynamic) {
      cwd.clear();
    } else {
      auto r = Resolve(w.text);
      cwd = r ? *r : "";
    }
  };

  // Every name the loop below looks past; any other is the program itself.
  static const std::unordered_set<std::string_view> kWrapping = {
      "sh",      "bash",     "dash",     "zsh",      "ksh",       "fish",     "cmd",       "pwsh",    "powershell",
      "su",      "eval",     "sudo",     "doas",     "pkexec",    "env",      "npx",       "pnpx",    "bunx",
      "nice",    "time",     "nohup",    "stdbuf",   "command",   "builtin",  "caffeinate", "exec",   "xargs",
      "timeout", "toybox",   "busybox",  "setsid",   "ionice",    "chrt",     "taskset",   "unbuffer", "xvfb-run",
      "faketime", "catchsegv", "strace", "ltrace",   "valgrind",  "dbus-run-session", "firejail", "coproc",
      "poetry",  "pipenv",   "pdm",      "hatch",    "rye",       "pixi",     "bundle",    "pnpm",    "yarn",
      "uv",      "conda",    "mise",     "asdf",     "direnv",    "watch",    "flock",     "script",  "trap",
      "alias",   "npm",      "bun",      "uvx",      "pipx",      "aws-vault", "op",       "doppler",   "infisical",
      "dotenvx", "dotenv",   "env-cmd",  "cross-env", "minikube", "microk8s", "k3s"};
  bool xa = xargs;
  bool done = false;
  while (!done && i < ws.size()) {
    if (ws[i].dynamic) break;
    std::string name = ProgramName(ws[i].text);
    if (!kWrapping.count(name)) break;
    if (kShells.count(name)) {
      redirs = cmd.redirs;
      Shell(name, Words(ws.begin() + static_cast<long>(i), ws.end()), depth);
      programs.push_back(name);
      done = true;
    } else if (name == "su") {
      size_t k = i + 1;
      std::optional<std::string> text;
      for (; k < ws.size(); ++k) {
        if ((ws[k].text == "-c" || ws[k].text == "--command") && k + 1 < ws.size()) {
          text = ws[k + 1].text;
          break;
        }
        if (StartsWith(ws[k].text, "--command=")) {
          text = ws[k].text.substr(10);
          break;
        }
      }
      if (text) {
        std::string first;
        auto ps = ReadShell(*text, env.home, env.windows);
        if (!ps.empty() && !ps[0].empty() && !ps[0][0].words.empty() && !ps[0][0].words[0].dynamic)
          first = ProgramName(ps[0][0].words[0].text);
        Add("sudo", first);
        List(*text, depth + 1);
      } else {
        Add("sudo", "");
      }
      done = true;
    } else if (name == "eval") {
      Add("shell", "eval");
      std::vector<std::string> rest;
      for (size_t k = i + 1; k < ws.size(); ++k) rest.push_back(ws[k].text);
      List(Join(rest, " "), depth + 1);
      done = true;
    } else if (name == "sudo" || name == "doas" || name == "pkexec") {
      static const Opts sudo = {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "--user", "--group", "--host", "--prompt"};
      static const Opts doas = {"-u", "-C"};
      static const Opts pkexec = {"--user"};
      const Opts& opts = name == "sudo" ? sudo : name == "doas" ? doas : pkexec;
      size_t j = i + 1;
      while (j < ws.size() && !ws[j].dynamic && StartsWith(ws[j].text, "-")) {
        if (ws[j].text == "--") {
          ++j;
          break;
        }
        if (name == "sudo" && (ws[j].text == "-D" || ws[j].text == "--chdir") && j + 1 < ws.size()) chdir_to(ws[j + 1]);
        j += opts.count(ws[j].text) ? 2 : 1;
      }
      j = std::min(j, ws.size());
      Add("sudo", j < ws.size() && !ws[j].dynamic ? ProgramName(ws[j].text) : "");
      i = j;
    } else if (name == "env") {
      size_t j = i + 1;
      while (j < ws.size() && !ws[j].dynamic && StartsWith(ws[j].text, "-")) {
        const std::string& t = ws[j].text;
        if (t == "--") {
          ++j;
          break;
        }
        // -S splits its value into the command to run.
        if ((t == "-S" || t == "--split-string") && j + 1 < ws.size()) {
          List(ws[j + 1].text, depth + 1);
        } else if (StartsWith(t, "--split-string=")) {
          List(t.substr(15), depth + 1);
        } else if (StartsWith(t, "-S") && t.size() > 2) {
          List(t.substr(2), depth + 1);
        }
        if ((t == "-C" || t == "--chdir") && j + 1 < ws.size()) chdir_to(ws[j + 1]);
        static const Opts opts = {"-u", "--unset", "-C", "--chdir", "-S", "--split-string", "-P"};
        j += opts.count(t) ? 2 : 1;
      }
      j = std::min(j, ws.size());
      while (j < ws.size() && !ws[j].dynamic && !AssignedName(ws[j]).empty()) ++j;
      i = j;
    } else if (name == "npx" || name == "pnpx" || name == "bunx") {
      size_t j = i + 1;
      while (j < ws.size() && !ws[j].dynamic && StartsWith(ws[j].text, "-")) {
        const std::string& t = ws[j].text;
        if (t == "--") {
          ++j;
          break;
        }
        // -c runs its value as a shell command.
        if ((t == "-c" || t == "--call") && j + 1 < ws.size()) List(ws[j + 1].text, depth + 1);
        if (StartsWith(t, "--call=")) List(t.substr(7), depth + 1);
        static const Opts opts = {"-p", "--package", "-c", "--call"};
        j += opts.count(t) ? 2 : 1;
      }
      i = std::min(j, ws.size());
    } else if (name == "nice") {
      i = SkipOptions(ws, i + 1, {"-n", "--adjustment"});
    } else if (name == "time" || name == "nohup" || name == "stdbuf" || name == "command" || name == "builtin" ||
               name == "caffeinate") {
      i = SkipOptions(ws, i + 1, {"-t", "-w"});
    } else if (name == "exec") {
      i = SkipOptions(ws, i + 1, {"-a"});
    } else if (name == "xargs") {
      i = SkipOptions(ws, i + 1,
                      {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a", "--max-args", "--max-procs", "--delimiter"});
      xa = true;
    } else if (name == "timeout") {
      i = std::min(SkipOptions(ws, i + 1, {"-s", "--signal", "-k", "--kill-after"}) + 1, ws.size());
    } else if (name == "toybox" || name == "busybox") {
      ++i;
    } else if (auto skip = Wrapper(ws, i, depth)) {
      if (*skip >= ws.size()) {
        done = true;  // the wrapper's command text was walked whole
      } else {
        i = *skip;
      }
    } else {
      break;
    }
  }

  if (!done && i < ws.size()) {
    const Word& pw = ws[i];
    if (pw.dynamic) {
      Add("unknown", "");
    } else {
      std::string name = ProgramName(pw.text);
      programs.push_back(name);
      bool guard = env.GuardProgram(name);
      // A bare name is looked up on the search path (on Windows, the
      // current folder first).
      std::string slashed = env.windows ? Replace(pw.text, '\\', '/') : pw.text;
      if (!guard && (env.windows || slashed.find('/') != std::string::npos)) {
        if (auto r = Resolve(pw.text)) guard = IsGuardPath(*r);
      }
      if (guard) Add("guard", name);
      Words args(ws.begin() + static_cast<long>(i) + 1, ws.end());
      if (name == "cd" || name == "pushd") {
        ChangeDirectory(args);
        moved = false;
      }
      if (slashed.find('/') != std::string::npos) ScriptName(pw);
      redirs = cmd.redirs;
      Program(name, args, xa, depth);
    }
  }

  if (moved) cwd = before_program;
  // Written redirections; also for shells and the other commands judged above.
  for (const Redir& r : cmd.redirs)
    if (r.target && kWrites.count(r.op)) Outside(*r.target);
}

std::optional<size_t> Rules::Wrapper(const Words& ws, size_t i, int depth) {
  const std::string name = ProgramName(ws[i].text);
  auto text_of = [&](size_t from) {
    std::vector<std::string> texts;
    for (size_t k = from; k < ws.size(); ++k) texts.push_back(ws[k].text);
    return Join(texts, " ");
  };
  // Wrappers that run the command after their options (and, for some, one
  // value such as a priority, a CPU mask or a time).
  static const std::map<std::string, std::pair<Opts, int>, std::less<>> kPrefix = {
      {"setsid", {{}, 0}},
      {"ionice", {{"-c", "-n", "--class", "--classdata"}, 0}},
      {"chrt", {{}, 1}},
      {"taskset", {{}, 1}},
      {"unbuffer", {{}, 0}},
      {"xvfb-run", {{"-n", "-s", "-f", "-e", "-p", "--server-num", "--server-args", "--auth-file", "--error-file"}, 0}},
      {"faketime", {{"-m", "-f"}, 1}},
      {"catchsegv", {{}, 0}},
      {"strace", {{"-o", "-e", "-p", "-s", "-u", "-E", "-P", "-I", "-a", "-b", "-X"}, 0}},
      {"ltrace", {{"-o", "-e", "-p", "-s", "-u", "-n", "-a", "-A", "-D", "-F", "-l", "-x"}, 0}},
      {"valgrind", {{}, 0}},
      {"dbus-run-session", {{"--config-file", "--dbus-daemon"}, 0}},
      {"firejail", {{}, 0}},
      {"coproc", {{}, 0}},
      {"poetry", {{}, 0}},
      {"pipenv", {{}, 0}},
      {"pdm", {{}, 0}},
      {"hatch", {{}, 0}},
      {"rye", {{}, 0}},
      {"pixi", {{}, 0}},
      {"bundle", {{}, 0}},
      {"uv", {{"-p", "--python", "--with", "--package", "--extra", "--group", "--env-file", "--directory", "--project"}, 0}},
      {"conda", {{"-n", "--name", "-p", "--prefix", "--cwd"}, 0}},
      {"mise", {{}, 0}},
      {"asdf", {{}, 0}},
      {"direnv", {{}, 1}},
  };
  // The package runners run a command only after their run or exec word.
  static const std::map<std::string, std::string, std::less<>> kVerb = {
      {"poetry", "run"}, {"pipenv", "run"}, {"pdm", "run"},   {"hatch", "run"}, {"rye", "run"},
      {"pixi", "run"},   {"bundle", "exec"}, {"uv", "run"},
      {"conda", "run"},  {"mise", "exec"},  {"asdf", "exec"},  {"direnv", "exec"}};
  // Tool runners: uvx and pipx run (and uv tool run) start the tool named
  // after their options; the bundled kubectls are kubectl.
  if (name == "uvx" || (name == "pipx" && i + 1 < ws.size() && ws[i + 1].text == "run") ||
      (name == "uv" && i + 2 < ws.size() && ws[i + 1].text == "tool" && ws[i + 2].text == "run")) {
    size_t from = name == "uvx" ? i + 1 : name == "pipx" ? i + 2 : i + 3;
    size_t j = SkipOptions(ws, from, {"--from", "--with", "-w", "-p", "--python", "--spec", "--index", "--index-url"});
    return j < ws.size() ? std::optional<size_t>(j) : std::nullopt;
  }
  if ((name == "minikube" || name == "microk8s" || name == "k3s") && i + 1 < ws.size() && ws[i + 1].text == "kubectl")
    return i + 1;
  // Runners that hand a command the project's secrets or settings run what
  // follows their "--" (cross-env and env-cmd what follows their settings).
  static const std::map<std::string, std::string, std::less<>> kSecretRunners = {
      {"aws-vault", "exec"}, {"op", "run"}, {"doppler", "run"}, {"infisical", "run"},
      {"dotenvx", "run"},    {"dotenv", ""}, {"env-cmd", ""},  {"cross-env", ""}};
  if (auto it = kSecretRunners.find(name); it != kSecretRunners.end()) {
    size_t j = i + 1;
    if (!it->second.empty()) {
      if (j >= ws.size() || ws[j].text != it->second) return std::nullopt;
      ++j;
    }
    for (size_t k = j; k < ws.size(); ++k) {
      if (ws[k].text == "--") return k + 1 < ws.size() ? std::optional<size_t>(k + 1) : std::nullopt;
      // doppler and infisical also take the command as one shell text.
      if (ws[k].text == "--command" && k + 1 < ws.size()) {
        List(ws[k + 1].text, depth + 1);
        return ws.size();
      }
    }
    if (name == "cross-env") {
      while (j < ws.size() && !ws[j].dynamic && !AssignedName(ws[j]).empty()) ++j;
    } else {
      static const Opts kValues = {"-f", "--file", "-e", "--environments", "-r", "--rc-file", "-c", "-p",
                                   "--env-file", "--project", "--config", "--env", "--profile", "--duration"};
      j = SkipOptions(ws, j, kValues);
      if (name == "aws-vault") j = SkipOptions(ws, j + 1, kValues);  // the profile, then its options
      if (name == "dotenv" && j < ws.size() && ws[j].text == "run") j = SkipOptions(ws, j + 1, kValues);
    }
    return j < ws.size() ? std::optional<size_t>(j) : std::nullopt;
  }
  if (name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") {
    // Package runners run a tool after exec, dlx or x, and yarn, pnpm and
    // bun run one named after run or in place of a subcommand: a tool with
    // rules of its own is judged as itself.
    static const Opts kValues = {"-C", "--dir", "--filter", "-F", "--cwd", "-w", "--workspace", "--prefix"};
    size_t j = SkipOptions(ws, i + 1, kValues);
    if (j >= ws.size() || ws[j].dynamic) return std::nullopt;
    const std::string& sub = ws[j].text;
    bool exec = sub == "exec" || (name == "npm" ? sub == "x" : name == "bun" ? sub == "x" : sub == "dlx");
    if (exec) {
      size_t k = j + 1;
      while (k < ws.size() && !ws[k].dynamic && StartsWith(ws[k].text, "-")) {
        const std::string& t = ws[k].text;
        if (t == "--") {
          ++k;
          break;
        }
        // -c runs its value as a shell command.
        if ((t == "-c" || t == "--call") && k + 1 < ws.size()) {
          List(ws[k + 1].text, depth + 1);
          return ws.size();
        }
        if (StartsWith(t, "--call=")) {
          List(t.substr(7), depth + 1);
          return ws.size();
        }
        static const Opts opts = {"-p", "--package", "-c", "--call", "-C", "--dir", "--filter", "-F", "--cwd"};
        k += opts.count(t) ? 2 : 1;
      }
      return k < ws.size() ? std::optional<size_t>(k) : std::nullopt;
    }
    if (name == "npm") return std::nullopt;
    size_t k = sub == "run" || sub == "run-script" ? SkipOptions(ws, j + 1, {}) : j;
    if (k < ws.size() && !ws[k].dynamic && RunnableTool(ProgramName(ws[k].text))) return k;
    return std::nullopt;
  }
  if (auto it = kPrefix.find(name); it != kPrefix.end()) {
    size_t j = i + 1;
    if (auto v = kVerb.find(name); v != kVerb.end()) {
      if (j >= ws.size() || ws[j].text != v->second) return std::nullopt;
      ++j;
    }
    j = SkipOptions(ws, j, it->second.first);
    for (int k = 0; k < it->second.second && j < ws.size(); ++k) ++j;
    if (name == "coproc" && j + 1 < ws.size() && ws[j + 1].text == "{") j += 2;
    return j < ws.size() ? std::optional<size_t>(j) : std::nullopt;
  }
  if (name == "watch") {
    // watch runs its words through sh -c, or directly with -x.
    size_t j = i + 1;
    bool direct = false;
    while (j < ws.size() && StartsWith(ws[j].text, "-") && !ws[j].dynamic) {
      const std::string& t = ws[j].text;
      if (t == "--") {
        ++j;
        break;
      }
      if (t == "-x" || t == "--exec") direct = true;
      static const Opts opts = {"-n", "--interval", "-d", "-q", "--equexit"};
      j += opts.count(t) ? 2 : 1;
    }
    if (j >= ws.size()) return std::nullopt;
    if (direct) return j;
    List(text_of(j), depth + 1);
    return ws.size();
  }
  if (name == "flock") {
    size_t j = SkipOptions(ws, i + 1, {"-w", "--timeout", "-E", "--conflict-exit-code"});
    if (j + 1 >= ws.size()) return std::nullopt;
    ++j;  // the lock file
    if ((ws[j].text == "-c" || ws[j].text == "--command") && j + 1 < ws.size()) {
      List(ws[j + 1].text, depth + 1);
      return ws.size();
    }
    return j;
  }
  if (name == "script") {
    for (size_t k = i + 1; k + 1 < ws.size(); ++k) {
      const std::string& t = ws[k].text;
      if (t == "-c" || t == "--command" || (Cluster(t) && t.back() == 'c')) {
        List(ws[k + 1].text, depth + 1);
        return ws.size();
      }
    }
    return std::nullopt;
  }
  if (name == "trap" && i + 2 < ws.size() && !StartsWith(ws[i + 1].text, "-")) {
    // The handler runs later in this same shell.
    List(ws[i + 1].text, depth + 1);
    return ws.size();
  }
  if (name == "alias") {
    bool any = false;
    for (size_t k = i + 1; k < ws.size(); ++k) {
      size_t eq = ws[k].text.find('=');
      if (eq == std::string::npos) continue;
      List(ws[k].text.substr(eq + 1), depth + 1);
      any = true;
    }
    return any ? std::optional<size_t>(ws.size()) : std::nullopt;
  }
  return std::nullopt;
}

void Rules::Shell(const std::string& name, const Words& words, int depth) {
  // The shell is a process of its own: its cd changes nothing after it.
  struct Keep {
    Rules& r;
    std::string cwd;
    bool tentative;
    ~Keep() {
      r.cwd = cwd;
      r.tentative_ = tentative;
    }
  } keep{*this, cwd, tentative_};
  Words rest(words.begin() + 1, words.end());
  if (name == "bash" || name == "sh" || name == "zsh" || name == "dash") {
    if (auto script = ProjectScript(rest)) {
      ScriptName(*script);
      return;
    }
  }
  Add("shell", name);
  auto walk_after = [&](size_t k) {
    std::vector<std::string> texts;
    for (size_t j = k + 1; j < words.size(); ++j) texts.push_back(words[j].text);
    List(Join(texts, " "), depth + 1);
  };
  // Windows' shells run what follows the first of their script flags.
  auto walk_after_flag = [&](std::initializer_list<std::string_view> flags) {
    for (size_t k = 1; k < words.size(); ++k) {
      const std::string t = LowerAscii(words[k].text);
      if (std::find(flags.begin(), flags.end(), t) != flags.end()) {
        walk_after(k);
        return;
      }
    }
  };
  if (name == "cmd") {
    walk_after_flag({"/c", "/k"});
    return;
  }
  if (name == "pwsh" || name == "powershell") {
    walk_after_flag({"-command", "-c"});
    return;
  }
  for (size_t k = 1; k < words.size(); ++k) {
    const Word& w = words[k];
    if (w.text == "-o" || w.text == "+o") {
      ++k;
      continue;
    }
    if (StartsWith(w.text, "-") && !StartsWith(w.text, "--") && w.text.size() > 1 &&
        w.text.find('c') != std::string::npos && !w.dynamic && k + 1 < words.size()) {
      List(words[k + 1].text, depth + 1);
      return;
    }
  }
  // Without -c the shell runs what it reads: a here-document or here-string
  // fed to it is a command text of its own.
  const std::vector<Redir> fed = redirs;
  for (const Redir& r : fed) {
    if (r.op == "<<<" && r.target) List(r.target->text, depth + 1);
    if ((r.op == "<<" || r.op == "<<-") && !r.body.empty()) List(r.body, depth + 1);
  }
}

std::vector<Word> Rules::BraceWords(const Word& word) const {
  std::vector<Word> out;
  for (std::string& t : BraceExpand(word.text, 256)) {
    if (!env.home.empty() && (t == "~" || StartsWith(t, "~/"))) t = env.home + t.substr(1);
    Word w = Word::Plain(std::move(t));
    w.glob = word.glob;
    out.push_back(std::move(w));
  }
  return out;
}

void Rules::Piped(const Pipeline& pipeline) {
  if (pipeline.size() < 2) return;
  std::vector<std::string> progs;
  for (const Cmd& c : pipeline) progs.push_back(EffectiveProgram(c));
  std::vector<size_t> interp;
  for (size_t k = 1; k < progs.size(); ++k)
    if (IsInterpreter(progs[k])) interp.push_back(k);
  if (interp.empty()) return;
  for (size_t k = 0; k < progs.size(); ++k) {
    if (!kFetchers.count(progs[k])) continue;
    if (k < interp[0]) {
      std::string host;
      for (const Word& w : pipeline[k].words) {
        if (auto h = HostOf(w.text)) {
          host = *h;
          break;
        }
      }
      Add("script", host);
      return;
    }
    break;
  }
  for (size_t k : interp)
    if (ReadsInput(pipeline[k], progs[k])) Add("shell", progs[k]);
}

bool Rules::ReadsInput(const Cmd& cmd, const std::string& name) {
  if (name == "iex" || name == "invoke-expression") return true;
  const Words& ws = cmd.words;
  size_t k = 0;
  for (; k < ws.size(); ++k)
    if (!ws[k].dynamic && ProgramName(ws[k].text) == name) break;
  if (k == ws.size()) return false;
  Words args(ws.begin() + static_cast<long>(k) + 1, ws.end());
  if (InlineCode(name, args)) return false;
  for (const Word& a : args)
    if (a.text == "-c") return false;
  for (const Word& a : args)
    if (a.text == "-s") return true;
  for (const Word& a : args) {
    if (!StartsWith(a.text, "-")) return false;
    if (a.text == "-") return true;
  }
  return true;
}

std::optional<std::string> Rules::FetchedHost(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    auto ps = ReadShell(t, env.home, env.windows);
    if (ps.empty() || ps[0].empty()) continue;
    if (!kFetchers.count(EffectiveProgram(ps[0][0]))) continue;
    for (const Word& w : ps[0][0].words)
      if (auto h = HostOf(w.text)) return *h;
    return std::string();
  }
  return std::nullopt;
}

std::string Rules::EffectiveProgram(const Cmd& cmd) {
  const Words& ws = cmd.words;
  size_t i = 0;
  while (i < ws.size() && !ws[i].dynamic && (!AssignedName(ws[i]).empty() || kLeading.count(ws[i].text))) ++i;
  while (i < ws.size()) {
    if (ws[i].dynamic) return "";
    std::string name = ProgramName(ws[i].text);
    if (name == "env" || name == "nice" || name == "time" || name == "exec" || name == "nohup" || name == "stdbuf" ||
        name == "command") {
      i = SkipOptions(ws, i + 1, {"-u", "-n", "-C"});
    } else if (name == "sudo") {
      i = SkipOptions(ws, i + 1, {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "--user"});
    } else if (name == "doas") {
      i = SkipOptions(ws, i + 1, {"-u", "-C"});
    } else {
      return name;
    }
  }
  return "";
}

void Rules::ChangeDirectory(const Words& args) {
  ++cds_;
  tentative_ = true;
  if (args.empty()) {
    cwd = env.home;
    return;
  }
  if (args[0].text == "-") {
    cwd.clear();
    return;
  }
  size_t j = 0;
  bool physical = false;
  while (j < args.size() && StartsWith(args[j].text, "-") && args[j].text != "-") {
    if (args[j].text == "--") {
      ++j;
      break;
    }
    if (args[j].text.find('P') != std::string::npos) physical = true;
    ++j;
  }
  if (j < args.size() && args[j].text == "-") {  // the folder before, not known here
    cwd.clear();
    return;
  }
  if (j == args.size()) {
    cwd = env.home;
    return;
  }
  // A glob names a folder only the shell's expansion knows (.? may be ..).
  if (args[j].dynamic || args[j].tilde || args[j].glob) {
    cwd.clear();
    return;
  }
  auto r = Resolve(args[j].text, !physical);
  cwd = r ? *r : "";
}

}  // namespace quillmere::guard
