// The clearly-safe test: a command passes only when its shape is simple and
// its program, options and operands are all known to be harmless.
#include <set>

#include <re2/re2.h>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

const Set kKeywords = {"if", "then", "elif", "else", "fi", "do", "done", "while", "until", "for",
                       "select", "case", "esac", "{", "}", "!", "function", "[[", "]]"};
const Set kVersionTools = {"go", "docker", "kubectl", "terraform", "tofu", "helm", "gh", "npm", "cargo", "flutter", "dart",
                           "rustup", "poetry", "pulumi", "fly", "flyctl", "wrangler", "uv", "bun", "deno", "podman", "minikube"};
const Set kDashV = {"node", "npm", "pnpm", "yarn", "bun", "deno"};
const Set kSystemFolders = {"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/usr/sbin", "/sbin"};

Finding Unknown() { return Finding{"unknown", "", ""}; }

}  // namespace

bool HarmlessName(std::string_view name) {
  static const Set kNames = {"CI", "NODE_ENV", "DEBUG", "FORCE_COLOR", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE",
                             "COLORTERM", "TERM", "COLUMNS", "LINES", "LANG", "LANGUAGE", "TZ", "RUST_LOG",
                             "RUST_BACKTRACE", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONHASHSEED",
                             "PYTHONIOENCODING", "GOOS", "GOARCH", "CGO_ENABLED", "GO111MODULE", "VERBOSE",
                             "LOG_LEVEL", "PORT"};
  return kNames.count(name) > 0 || (name.size() > 3 && StartsWith(name, "LC_"));
}

MaybeFinding Rules::RunsHere(bool folder) {
  // A log written before is code only for a step that names it.
  for (const std::string& w : written_) {
    if (EndsWith(w, ".log")) {
      std::string_view name = std::string_view(w).substr(w.rfind('/') == std::string::npos ? 0 : w.rfind('/') + 1);
      bool named = false;
      if (running_)
        for (const Word& x : *running_) named |= Contains(x.text, name);
      if (!named) continue;
    }
    return Finding{"code", w, ""};
  }
  if (!folder || env.project.empty()) return std::nullopt;
  if (cwd.empty()) return Unknown();
  if (Location(cwd) != 1) return Finding{"code", Display(cwd), ""};
  return std::nullopt;
}

MaybeFinding Rules::Safety(const Cmd& cmd) {
  running_ = &cmd.words;
  if (cmd.background || cmd.grouped) return Unknown();
  auto odd = [](const Word& w) { return w.dynamic || !w.subs.empty() || w.process || w.brace; };
  for (const Word& w : cmd.words)
    if (odd(w)) return Unknown();
  for (const Redir& r : cmd.redirs)
    if (r.target && odd(*r.target)) return Unknown();

  for (const Redir& r : cmd.redirs) {
    const std::string& op = r.op;
    if (op == "<") {
      if (r.target && !LiterallyInside(false, false, *r.target)) return Named(true, *r.target);
    } else if (op == ">" || op == ">>" || op == "&>" || op == "&>>") {
      if (!r.target || r.target->text == "/dev/null") continue;
      if (!LiterallyInside(false, true, *r.target)) return Named(false, *r.target);
    } else if (op == ">&" || op == "<&") {
      if (r.target) return Unknown();
    } else if (op == "<<" || op == "<<-") {
      if (!r.target || !r.target->quoted) return Unknown();
    } else if (op == "<<<") {
    } else {
      return Unknown();
    }
  }

  const Words& ws = cmd.words;
  size_t i = 0;
  static const RE2 kDuration(R"(^[0-9]+(\.[0-9]+)?[smhd]?$)");
  while (true) {
    if (i >= ws.size()) return std::nullopt;
    const Word& w = ws[i];
    std::string name = AssignedName(w);
    if (!name.empty()) {
      if (!HarmlessName(name)) return Unknown();
      ++i;
    } else if (w.text == "time") {
      ++i;
      if (i < ws.size() && ws[i].text == "-p") ++i;
    } else if (w.text == "timeout") {
      ++i;
      while (i < ws.size() && StartsWith(ws[i].text, "-")) {
        const std::string& t = ws[i].text;
        if (t == "--foreground" || t == "--preserve-status" || t == "-v" || t == "--verbose" ||
            StartsWith(t, "--signal=") || StartsWith(t, "--kill-after=")) {
          ++i;
        } else if (t == "-s" || t == "-k" || t == "--signal" || t == "--kill-after") {
          if (ws.size() - i < 2) return Unknown();
          i += 2;
        } else {
          return Unknown();
        }
      }
      if (i >= ws.size() || !RE2::FullMatch(ws[i].text, kDuration)) return Unknown();
      ++i;
    } else {
      break;
    }
  }
  const Word& program = ws[i];
  if (kKeywords.count(program.text)) return Unknown();
  for (size_t k = i; k < ws.size(); ++k)
    if (ws[k].text == "()") return Unknown();
  if (program.glob) return Unknown();
  return ProgramStep(Words(ws.begin() + static_cast<long>(i) + 1, ws.end()), program);
}

MaybeFinding Rules::ProgramStep(const Words& args, const Word& program) {
  if (!PlainProgram(program.text)) return Unknown();
  std::string name = ProgramName(program.text);
  std::string slashed = env.windows ? Replace(program.text, '\\', '/') : program.text;
  bool bare = slashed.find('/') == std::string::npos;
  if (bare && args.size() == 1) {
    const std::string& a = args[0].text;
    if (a == "--version" || a == "-V") return std::nullopt;
    if (a == "version" && kVersionTools.count(name)) return std::nullopt;
    if (a == "-v" && kDashV.count(name)) return std::nullopt;
  }
  if (bare) return Allowed(name, args);
  auto r = Resolve(program.text);
  if (!r) return Unknown();
  size_t cut = r->rfind('/');
  std::string folder = cut == std::string::npos ? "" : r->substr(0, cut);
  if (kSystemFolders.count(folder)) return Allowed(name, args);
  if (InProject(program)) {
    for (std::string_view suffix : {"/.venv/bin", "/venv/bin", "/node_modules/.bin"})
      if (EndsWith(folder, suffix)) return Allowed(name, args);
    if (name == "gradlew" || name == "mvnw") return Allowed(name, args);
  }
  if (ProjectFile(program)) return RunsHere(false);
  return Finding{"unlisted", name, ""};
}

}  // namespace quillmere::agents::guard
