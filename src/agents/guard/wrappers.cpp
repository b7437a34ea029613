// Wrappers: programs that run another command (sudo, env, nice, npx, uv run,
// watch, ...), as rows of what each takes before that command, and the walk
// that finds the command behind them.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "agents/guard/options.h"
#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {

// How a wrapper names the command it runs.
enum class Runs {
  kShell,     // a shell: its script, -c text or the text fed to it
  kSu,        // su: its -c text, as another user
  kEval,      // eval: its words joined into one command text
  kSudo,      // the command after its options, as another user
  kOptions,   // the command after its options and fixed values
  kXargs,     // the same, with words read from its input added
  kName,      // the applet named next (toybox, busybox)
  kPrefix,    // the command after its options and fixed values; none: itself
  kCoproc,    // the same, after a coprocess's "NAME {"
  kTool,      // a tool runner: the tool named after its options
  kBundled,   // a bundled program named after it (minikube kubectl)
  kSecrets,   // a runner that hands over secrets: what follows its "--"
  kExec,      // a package manager: the tool after its exec word
  kExecTool,  // the same, or a tool named after run or in place of a subcommand
  kWatch,     // watch: its words through sh -c, or directly
  kFlock,     // flock: the command after its lock file, or its -c text
  kScript,    // script: its -c text
  kTrap,      // trap: its handler text
  kAlias,     // alias: each definition's text
};

struct Wrapping {
  std::string_view name;
  Runs runs;
  // The words that must follow the name (uv run, pipx run): without them the
  // next row of the name is tried, and with none left it is no wrapper.
  std::vector<std::string_view> verb = {};
  Set values = {};  // options that take the word after them
  int fixed = 0;     // values after the options: a priority, a mask, a profile
  Set texts = {};   // options whose value is a command text
  Set chdir = {};   // options whose value is the folder the command runs in
  bool settings = false;  // NAME=value words come before the command
  std::vector<std::string_view> exec = {};  // the words that run a tool (exec, dlx)
  std::string_view then = {};  // an optional word after the options (dotenv run)
  Set direct = {};  // options that run the words directly, not through a shell
};

namespace {

// The secret runners share their options.
const Set kSecretValues = {"-f", "--file", "-e", "--environments", "-r", "--rc-file", "-c", "-p",
                            "--env-file", "--project", "--config", "--env", "--profile", "--duration"};
// A package manager's options after its exec word.
const Set kExecValues = {"-p", "--package", "-c", "--call", "-C", "--dir", "--filter", "-F", "--cwd"};
const Set kPackageValues = {"-C", "--dir", "--filter", "-F", "--cwd", "-w", "--workspace", "--prefix"};
const Set kTimeValues = {"-t", "-w"};
const Set kToolValues = {"--from", "--with", "-w", "-p", "--python", "--spec", "--index", "--index-url"};

const std::vector<Wrapping>& Table() {
  static const std::vector<Wrapping> kRows = {
      {.name = "sh", .runs = Runs::kShell},
      {.name = "bash", .runs = Runs::kShell},
      {.name = "dash", .runs = Runs::kShell},
      {.name = "zsh", .runs = Runs::kShell},
      {.name = "ksh", .runs = Runs::kShell},
      {.name = "fish", .runs = Runs::kShell},
      {.name = "cmd", .runs = Runs::kShell},
      {.name = "pwsh", .runs = Runs::kShell},
      {.name = "powershell", .runs = Runs::kShell},
      {.name = "su",
       .runs = Runs::kSu,
       .values = {"-c", "--command", "-s", "--shell", "-g", "--group", "-G", "--supp-group", "-w",
                  "--whitelist-environment"},
       .texts = {"-c", "--command"}},
      {.name = "eval", .runs = Runs::kEval},
      {.name = "sudo", .runs = Runs::kSudo, .values = SudoValues(), .chdir = {"-D", "--chdir"}},
      {.name = "doas", .runs = Runs::kSudo, .values = {"-u", "-C"}},
      {.name = "pkexec", .runs = Runs::kSudo, .values = {"--user"}},
      {.name = "env",
       .runs = Runs::kOptions,
       .values = {"-u", "--unset", "-C", "--chdir", "-S", "--split-string", "-P"},
       .texts = {"-S", "--split-string"},
       .chdir = {"-C", "--chdir"},
       .settings = true},
      {.name = "npx", .runs = Runs::kOptions, .values = {"-p", "--package", "-c", "--call"}, .texts = {"-c", "--call"}},
      {.name = "pnpx", .runs = Runs::kOptions, .values = {"-p", "--package", "-c", "--call"}, .texts = {"-c", "--call"}},
      {.name = "bunx", .runs = Runs::kOptions, .values = {"-p", "--package", "-c", "--call"}, .texts = {"-c", "--call"}},
      {.name = "nice", .runs = Runs::kOptions, .values = {"-n", "--adjustment"}},
      {.name = "time", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "nohup", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "stdbuf", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "command", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "builtin", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "caffeinate", .runs = Runs::kOptions, .values = kTimeValues},
      {.name = "exec", .runs = Runs::kOptions, .values = {"-a"}},
      {.name = "xargs",
       .runs = Runs::kXargs,
       .values = {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a", "--max-args", "--max-procs", "--delimiter"}},
      {.name = "timeout", .runs = Runs::kOptions, .values = {"-s", "--signal", "-k", "--kill-after"}, .fixed = 1},
      {.name = "toybox", .runs = Runs::kName},
      {.name = "busybox", .runs = Runs::kName},
      {.name = "uvx", .runs = Runs::kTool, .values = kToolValues},
      {.name = "pipx", .runs = Runs::kTool, .verb = {"run"}, .values = kToolValues},
      {.name = "uv", .runs = Runs::kTool, .verb = {"tool", "run"}, .values = kToolValues},
      {.name = "minikube", .runs = Runs::kBundled, .verb = {"kubectl"}},
      {.name = "microk8s", .runs = Runs::kBundled, .verb = {"kubectl"}},
      {.name = "k3s", .runs = Runs::kBundled, .verb = {"kubectl"}},
      {.name = "aws-vault", .runs = Runs::kSecrets, .verb = {"exec"}, .values = kSecretValues, .fixed = 1, .texts = {"--command"}},
      {.name = "op", .runs = Runs::kSecrets, .verb = {"run"}, .values = kSecretValues, .texts = {"--command"}},
      {.name = "doppler", .runs = Runs::kSecrets, .verb = {"run"}, .values = kSecretValues, .texts = {"--command"}},
      {.name = "infisical", .runs = Runs::kSecrets, .verb = {"run"}, .values = kSecretValues, .texts = {"--command"}},
      {.name = "dotenvx", .runs = Runs::kSecrets, .verb = {"run"}, .values = kSecretValues, .texts = {"--command"}},
      {.name = "dotenv", .runs = Runs::kSecrets, .values = kSecretValues, .texts = {"--command"}, .then = "run"},
      {.name = "env-cmd", .runs = Runs::kSecrets, .values = kSecretValues, .texts = {"--command"}},
      {.name = "cross-env", .runs = Runs::kSecrets, .texts = {"--command"}, .settings = true},
      {.name = "npm", .runs = Runs::kExec, .values = kPackageValues, .texts = {"-c", "--call"}, .exec = {"exec", "x"}},
      {.name = "bun", .runs = Runs::kExecTool, .values = kPackageValues, .texts = {"-c", "--call"}, .exec = {"exec", "x"}},
      {.name = "pnpm", .runs = Runs::kExecTool, .values = kPackageValues, .texts = {"-c", "--call"}, .exec = {"exec", "dlx"}},
      {.name = "yarn", .runs = Runs::kExecTool, .values = kPackageValues, .texts = {"-c", "--call"}, .exec = {"exec", "dlx"}},
      {.name = "setsid", .runs = Runs::kPrefix},
      {.name = "ionice", .runs = Runs::kPrefix, .values = {"-c", "-n", "--class", "--classdata"}},
      {.name = "chrt", .runs = Runs::kPrefix, .fixed = 1},
      {.name = "taskset", .runs = Runs::kPrefix, .fixed = 1},
      {.name = "unbuffer", .runs = Runs::kPrefix},
      {.name = "xvfb-run",
       .runs = Runs::kPrefix,
       .values = {"-n", "-s", "-f", "-e", "-p", "--server-num", "--server-args", "--auth-file", "--error-file"}},
      {.name = "faketime", .runs = Runs::kPrefix, .values = {"-m", "-f"}, .fixed = 1},
      {.name = "catchsegv", .runs = Runs::kPrefix},
      {.name = "strace", .runs = Runs::kPrefix, .values = {"-o", "-e", "-p", "-s", "-u", "-E", "-P", "-I", "-a", "-b", "-X"}},
      {.name = "ltrace", .runs = Runs::kPrefix, .values = {"-o", "-e", "-p", "-s", "-u", "-n", "-a", "-A", "-D", "-F", "-l", "-x"}},
      {.name = "valgrind", .runs = Runs::kPrefix},
      {.name = "dbus-run-session", .runs = Runs::kPrefix, .values = {"--config-file", "--dbus-daemon"}},
      {.name = "firejail", .runs = Runs::kPrefix},
      {.name = "coproc", .runs = Runs::kCoproc},
      {.name = "poetry", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "pipenv", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "pdm", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "hatch", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "rye", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "pixi", .runs = Runs::kPrefix, .verb = {"run"}},
      {.name = "bundle", .runs = Runs::kPrefix, .verb = {"exec"}},
      {.name = "uv",
       .runs = Runs::kPrefix,
       .verb = {"run"},
       .values = {"-p", "--python", "--with", "--package", "--extra", "--group", "--env-file", "--directory", "--project"}},
      {.name = "conda", .runs = Runs::kPrefix, .verb = {"run"}, .values = {"-n", "--name", "-p", "--prefix", "--cwd"}},
      {.name = "mise", .runs = Runs::kPrefix, .verb = {"exec"}},
      {.name = "asdf", .runs = Runs::kPrefix, .verb = {"exec"}},
      {.name = "direnv", .runs = Runs::kPrefix, .verb = {"exec"}, .fixed = 1},
      {.name = "watch", .runs = Runs::kWatch, .values = {"-n", "--interval", "-d", "-q", "--equexit"}, .direct = {"-x", "--exec"}},
      {.name = "flock", .runs = Runs::kFlock, .values = {"-w", "--timeout", "-E", "--conflict-exit-code"}, .texts = {"-c", "--command"}},
      {.name = "script", .runs = Runs::kScript, .texts = {"-c", "--command"}},
      {.name = "trap", .runs = Runs::kTrap},
      {.name = "alias", .runs = Runs::kAlias},
  };
  return kRows;
}

// Each wrapper's rows, in the table's order.
const std::unordered_map<std::string_view, std::vector<const Wrapping*>>& ByName() {
  static const auto kByName = [] {
    std::unordered_map<std::string_view, std::vector<const Wrapping*>> by;
    for (const Wrapping& row : Table()) by[row.name].push_back(&row);
    return by;
  }();
  return kByName;
}

// Reads a wrapper's options from j up to the command: "--" ends them, an
// option of values takes one. seen(option) is told of each in turn; when it
// returns false the walk stops there (none).
template <typename Seen>
std::optional<size_t> Options(const Words& ws, size_t j, const Set& values, Seen&& seen) {
  const ReadWords read = ReadOptions(values, ws, j, true);
  for (const Option& o : read.options)
    if (!seen(o)) return std::nullopt;
  return read.end;
}

size_t SkipSettings(const Words& ws, size_t j) {
  while (j < ws.size() && !ws[j].dynamic && !AssignedName(ws[j]).empty()) ++j;
  return j;
}

bool NamedIn(const Option& o, const Set& forms) {
  for (const std::string& n : o.names)
    if (forms.count(n)) return true;
  return false;
}

// The command text an option gives, by the row's texts.
std::optional<std::string> TextOf(const Wrapping& row, const Option& o) {
  if (!o.value || !NamedIn(o, row.texts)) return std::nullopt;
  return o.value->text;
}

std::string TextFrom(const Words& ws, size_t from) {
  std::vector<std::string> texts;
  for (size_t k = from; k < ws.size(); ++k) texts.push_back(ws[k].text);
  return Join(texts, " ");
}

}  // namespace

size_t SkipOptions(const Words& ws, size_t j, const Set& values) { return ReadOptions(values, ws, j, true).end; }

const Set& SudoValues() {
  static const Set kValues = {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "-c", "-R",
                              "--user", "--group", "--host", "--prompt", "--close-from", "--chdir", "--role",
                              "--type", "--command-timeout", "--other-user", "--login-class", "--chroot"};
  return kValues;
}

namespace {

std::optional<size_t> Found(const Words& ws, size_t j) { return j < ws.size() ? std::optional<size_t>(j) : std::nullopt; }

}  // namespace

std::optional<size_t> Rules::Wrapper(const Cmd& cmd, size_t i, int depth, Wrapped& wrapped) {
  const Words& ws = cmd.words;
  auto it = ByName().find(ProgramName(ws[i].text));
  if (it == ByName().end()) return std::nullopt;
  for (const Wrapping* row : it->second) {
    size_t j = i + 1;
    bool verb = true;
    for (std::string_view v : row->verb) {
      verb = j < ws.size() && ws[j].text == v;
      if (!verb) break;
      ++j;
    }
    if (verb) return Wraps(*row, cmd, i, j, depth, wrapped);
  }
  return std::nullopt;
}

std::optional<size_t> Rules::Wraps(const Wrapping& row, const Cmd& cmd, size_t i, size_t j, int depth,
                                   Wrapped& wrapped) {
  const Words& ws = cmd.words;
  const std::string name(row.name);
  // The options before the command: texts walked, folder changes followed.
  auto options = [&](size_t from) {
    return *Options(ws, from, row.values, [&](const Option& o) {
      if (auto text = TextOf(row, o)) List(*text, depth + 1);
      if (o.value && NamedIn(o, row.chdir)) {
        // env -C and sudo -D run the program in another folder: judge its paths there.
        wrapped.moved = true;
        auto r = o.value->dynamic ? std::nullopt : Resolve(o.value->text);
        cwd = r ? *r : "";
      }
      return true;
    });
  };
  switch (row.runs) {
    case Runs::kShell:
      redirs = cmd.redirs;
      Shell(name, Words(ws.begin() + static_cast<long>(i), ws.end()), depth);
      programs.push_back(name);
      return ws.size();
    case Runs::kSu: {
      // su takes its options after the user too (su root -c x).
      std::optional<std::string> text;
      for (const Option& o : ReadOptions(row.values, ws, j, false).options)
        if (!text) text = TextOf(row, o);
      if (!text) {
        Add("sudo", "");
        return ws.size();
      }
      std::string first;
      auto ps = ReadShell(*text, env.home, env.windows);
      if (!ps.empty() && !ps[0].empty() && !ps[0][0].words.empty() && !ps[0][0].words[0].dynamic)
        first = ProgramName(ps[0][0].words[0].text);
      Add("sudo", first);
      List(*text, depth + 1);
      return ws.size();
    }
    case Runs::kEval:
      Add("shell", "eval");
      List(TextFrom(ws, j), depth + 1);
      return ws.size();
    case Runs::kSudo: {
      size_t k = options(j);
      Add("sudo", k < ws.size() && !ws[k].dynamic ? ProgramName(ws[k].text) : "");
      return k;
    }
    case Runs::kXargs:
      wrapped.xargs = true;
      [[fallthrough]];
    case Runs::kOptions: {
      size_t k = std::min(options(j) + static_cast<size_t>(row.fixed), ws.size());
      return row.settings ? SkipSettings(ws, k) : k;
    }
    case Runs::kName:
      return j;
    case Runs::kPrefix:
    case Runs::kCoproc: {
      size_t k = std::min(SkipOptions(ws, j, row.values) + static_cast<size_t>(row.fixed), ws.size());
      if (row.runs == Runs::kCoproc && k + 1 < ws.size() && ws[k + 1].text == "{") k += 2;
      return Found(ws, k);
    }
    case Runs::kTool:
      return Found(ws, SkipOptions(ws, j, row.values));
    case Runs::kBundled:
      return i + 1;
    case Runs::kSecrets: {
      for (size_t k = j; k < ws.size(); ++k) {
        if (ws[k].text == "--") return Found(ws, k + 1);
        // doppler and infisical also take the command as one shell text.
        if (row.texts.count(ws[k].text) && k + 1 < ws.size()) {
          List(ws[k + 1].text, depth + 1);
          return ws.size();
        }
      }
      if (row.settings) return Found(ws, SkipSettings(ws, j));
      size_t k = SkipOptions(ws, j, row.values);
      if (row.fixed) k = SkipOptions(ws, k + static_cast<size_t>(row.fixed), row.values);
      if (!row.then.empty() && k < ws.size() && ws[k].text == row.then) k = SkipOptions(ws, k + 1, row.values);
      return Found(ws, k);
    }
    case Runs::kExec:
    case Runs::kExecTool: {
      // A tool with rules of its own is judged as itself.
      size_t k = SkipOptions(ws, j, row.values);
      if (k >= ws.size() || ws[k].dynamic) return std::nullopt;
      const std::string& sub = ws[k].text;
      if (std::find(row.exec.begin(), row.exec.end(), sub) != row.exec.end()) {
        bool walked = false;
        auto tool = Options(ws, k + 1, kExecValues, [&](const Option& o) {
          auto text = TextOf(row, o);
          if (text) List(*text, depth + 1);
          walked = text.has_value();
          return !walked;
        });
        return walked ? std::optional<size_t>(ws.size()) : Found(ws, *tool);
      }
      if (row.runs == Runs::kExec) return std::nullopt;
      size_t tool = sub == "run" || sub == "run-script" ? SkipOptions(ws, k + 1, {}) : k;
      if (tool < ws.size() && !ws[tool].dynamic && RunnableTool(ProgramName(ws[tool].text))) return tool;
      return std::nullopt;
    }
    case Runs::kWatch: {
      bool direct = false;
      size_t k = *Options(ws, j, row.values, [&](const Option& o) {
        direct |= NamedIn(o, row.direct);
        return true;
      });
      if (k >= ws.size()) return std::nullopt;
      if (direct) return k;
      List(TextFrom(ws, k), depth + 1);
      return ws.size();
    }
    case Runs::kFlock: {
      size_t k = SkipOptions(ws, j, row.values);
      if (k + 1 >= ws.size()) return std::nullopt;
      ++k;  // the lock file
      if (row.texts.count(ws[k].text) && k + 1 < ws.size()) {
        List(ws[k + 1].text, depth + 1);
        return ws.size();
      }
      return k;
    }
    case Runs::kScript:
      for (size_t k = j; k + 1 < ws.size(); ++k) {
        const std::string& t = ws[k].text;
        if (row.texts.count(t) || (Cluster(t) && t.back() == 'c')) {
          List(ws[k + 1].text, depth + 1);
          return ws.size();
        }
      }
      return std::nullopt;
    case Runs::kTrap:
      // The handler runs later in this same shell.
      if (i + 2 >= ws.size() || StartsWith(ws[i + 1].text, "-")) return std::nullopt;
      List(ws[i + 1].text, depth + 1);
      return ws.size();
    case Runs::kAlias: {
      bool any = false;
      for (size_t k = j; k < ws.size(); ++k) {
        size_t eq = ws[k].text.find('=');
        if (eq == std::string::npos) continue;
        List(ws[k].text.substr(eq + 1), depth + 1);
        any = true;
      }
      return any ? std::optional<size_t>(ws.size()) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::agents::guard
