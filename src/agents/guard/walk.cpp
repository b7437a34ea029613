// The command walk: looks past wrappers to the program each command runs,
// reads nested command texts down to a fixed depth, and recognises downloads
// and standard input fed to shells and interpreters.
#include <algorithm>
#include <initializer_list>
#include <set>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

const std::set<std::string, std::less<>> kLeading = {"if", "then", "elif", "else", "do", "while", "until", "{", "}", "!"};
const std::set<std::string, std::less<>> kFetchers = {"curl", "wget", "fetch", "http", "iwr", "irm",
                                                      "invoke-webrequest", "invoke-restmethod"};
const std::set<std::string, std::less<>> kInterpreters = {
    "sh",   "bash", "zsh",  "dash", "ksh",  "fish",       "python", "python3",
    "node", "ruby", "perl", "php",  "pwsh", "powershell", "iex",    "invoke-expression"};
const std::set<std::string, std::less<>> kWrites = {">", ">>", ">|", ">&", "&>", "&>>", "<>"};

bool IsInterpreter(const std::string& name) { return kInterpreters.count(name) > 0 || IsPython(name); }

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

  // The wrappers before the program: each names where the command it runs
  // begins, or walked it whole.
  std::string before_program = cwd;
  Wrapped wrapped{xargs, false};
  while (i < ws.size() && !ws[i].dynamic) {
    auto next = Wrapper(cmd, i, depth, wrapped);
    if (!next) break;
    i = *next;
  }

  if (i < ws.size()) {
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
        wrapped.moved = false;
      }
      if (slashed.find('/') != std::string::npos) ScriptName(pw);
      redirs = cmd.redirs;
      Program(name, args, wrapped.xargs, depth);
    }
  }

  if (wrapped.moved) cwd = before_program;
  // Written redirections; also for shells and the other commands judged above.
  for (const Redir& r : cmd.redirs)
    if (r.target && kWrites.count(r.op)) Outside(*r.target);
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
      i = SkipOptions(ws, i + 1, SudoValues());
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

}  // namespace quillmere::agents::guard
