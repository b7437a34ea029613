#pragma once
// The walk state of one judgement and the rules that add findings to it.
// Each rule family lives in its own file; all of them are methods here
// because they share the state (findings, current folder, links made).

#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/guard/env.h"
#include "agents/guard/flags.h"
#include "agents/guard/guard.h"
#include "agents/guard/reader.h"

namespace quillmere::agents::guard {

using Words = std::vector<Word>;
using MaybeFinding = std::optional<Finding>;
using Set = std::set<std::string, std::less<>>;
struct Wrapping;  // one wrapper's row (wrappers.cpp)

// Nested texts deeper than this are not read.
inline constexpr int kMaxDepth = 4;

std::vector<std::string> NameWords(std::string_view name);
// Programs the risk rules know by name. RunnableTool: the publishing,
// infrastructure and database tools a package runner may run by name, less
// the package managers and interpreters, whose words are their own.
bool HasProgramRules(std::string_view name);
bool HasPublishingRules(std::string_view name);
bool RunnableTool(std::string_view name);
std::vector<std::string> Texts(const Words& words);
// Argument words whose text is non-empty and does not begin with "-"; after a
// "--", every non-empty word.
Words Positional(const Words& words);
// A word of clustered short options (-rf).
inline bool Cluster(std::string_view t) { return t.size() > 1 && t[0] == '-' && t[1] != '-'; }
// Skips a wrapper's options from index j: "--" ends them, an option of
// values takes the word after it.
size_t SkipOptions(const Words& ws, size_t j, const Set& values);
// sudo's options that take a value.
const Set& SudoValues();

class Rules {
 public:
  explicit Rules(Env env);

  Env env;
  std::string real_proj;
  std::vector<Finding> found;
  std::string start;
  std::string cwd;
  std::vector<std::string> programs;
  std::vector<std::pair<std::string, std::string>> links;  // link path, target
  bool all_safe = true;
  std::vector<Redir> redirs;

  void Add(std::string risk, std::string what) { found.push_back(Finding{std::move(risk), std::move(what), ""}); }
  void AddPath(std::string risk, std::string what, std::string path) {
    found.push_back(Finding{std::move(risk), std::move(what), std::move(path)});
  }

  // Step classifier (classify.cpp).
  bool Top(std::string_view text);
  bool TopWords(const std::vector<std::string>& words);
  bool FileTool(const std::string& path, bool have, bool write);
  std::optional<Result> Answer() const;

  // Command walk (walk.cpp).
  void List(std::string_view text, int depth);
  void Command(const Cmd& cmd, bool xargs, int depth);
  void Shell(const std::string& name, const Words& words, int depth);
  // What the wrappers before a command's program change for it.
  struct Wrapped {
    bool xargs = false;  // words read from its input are added to it
    bool moved = false;  // it runs in another folder (cwd was changed)
  };
  // A wrapper at the command's word i that runs a command: the index of that
  // command, or one past the words when there is none or its command text
  // was walked here.
  std::optional<size_t> Wrapper(const Cmd& cmd, size_t i, int depth, Wrapped& wrapped);
  std::optional<size_t> Wraps(const Wrapping& row, const Cmd& cmd, size_t i, size_t j, int depth, Wrapped& wrapped);
  void Piped(const Pipeline& pipeline);
  bool ReadsInput(const Cmd& cmd, const std::string& name);
  std::optional<std::string> FetchedHost(const std::vector<std::string>& texts);
  std::string EffectiveProgram(const Cmd& cmd);
  void ChangeDirectory(const Words& args);

  // Program risk rules (programs.cpp).
  void Program(std::string name, const Words& args, bool xargs, int depth = 0);
  void Remove(const Words& args, bool xargs);
  void CopyWrite(const std::string& name, const Words& args);
  void Permissions(const Words& args);
  void ScriptName(const Word& word);
  // The tool a script file is: one installed in a tools folder
  // (node_modules/.bin, .venv/bin, a system bin folder) or a package's code,
  // or, unless installed, a file named as a program with rules here.
  std::optional<std::string> ToolOf(const Word& script, bool installed);
  // Where an interpreter's script (or, for python -m, module) word is.
  struct Script {
    size_t at = 0;
    bool module = false;
  };
  static std::optional<Script> ScriptOf(const std::string& name, const Words& args);
  void Publishing(const std::string& name, const Words& args);

  // Tool risk rules (tools.cpp).
  void Git(const Words& args, int depth = 0);
  void InPlace(const std::string& name, const Words& args);
  std::optional<std::string> InlineCode(const std::string& name, const Words& args);
  void Remote(const Words& args);
  void GoTools(const Words& args);
  void FetchOutput(const Words& args, const std::vector<std::string>& options, char letter);
  bool Patch(std::string_view text);
  void Sql(std::string_view text);
  bool Mcp(std::string_view tool);

  // Path rules (paths.cpp). Resolve follows links before each ".." as the
  // system does; logical (for cd) cleans the text alone, as the shell does.
  std::optional<std::string> Resolve(std::string_view text, bool logical = false) const;
  int Location(const std::string& path) const;  // 0 temporary, 1 project, 2 elsewhere
  bool IsGuardPath(const std::string& path) const;
  bool IsSystem(const std::string& path) const;
  bool IsBuildOutput(const std::string& path) const;
  bool IsSettings(const std::string& path) const;
  bool IsClaudeNotes(const std::string& path) const;
  std::string ProtectedKind(const std::string& path) const;
  std::string Display(const std::string& path) const;
  void Outside(const Word& word, bool content = true);
  void DeleteTarget(bool recursive, const Word& word);
  void Device(const Word& word);

  // Project path tests (inside.cpp).
  bool InsideProject(const std::string& path, bool write) const;
  bool LiterallyInside(bool allow_glob, bool write, const Word& word);
  bool InProject(const Word& word);
  bool ProjectFile(const Word& word);
  bool CodeInside(bool allow_glob, const Word& word);
  bool AllMatches(const std::string& pattern, const std::function<bool(const std::string&)>& pred);
  MaybeFinding Paths(const Words& words, bool read, bool allow_glob);
  // For a read that descends folders and follows the links it meets: where
  // those links lead, walked within a budget, must be safe ground too.
  MaybeFinding LinksOut(const Words& roots);
  // The paths a copy or move of source to dest can write: dest itself and
  // dest/<source's name> (into 1: only the latter, 2: only the former, 3:
  // dest/<source's whole path>, as cp --parents writes), and
  // for a recursive copy, both with every path under the source beneath them,
  // those listed now and those earlier commands of the step wrote. None when
  // that cannot be known.
  std::optional<std::vector<std::string>> CopyWrites(const Word& source, const Word& dest, bool recursive, int into);
  // cp, mv and install as they read their words.
  struct CopyForm {
    Words sources;
    std::optional<Word> dest;
    bool recursive = false;
    bool parents = false;
    int into = 0;
  };
  static CopyForm CopyParts(const std::string& name, const Words& words);
  Finding Named(bool read, const Word& word);

  // Clearly-safe test (safe.cpp).
  MaybeFinding Safety(const Cmd& cmd);
  // For a step that runs code from its folder (a Makefile, package scripts,
  // test files): the folder must be the project's and known, and nothing
  // earlier in the same command may have written a file it could run.
  MaybeFinding RunsHere(bool folder = true);
  // Marks a file the current command writes; later commands see it.
  void Wrote(const Word& word);
  MaybeFinding ProgramStep(const Words& args, const Word& program);
  // Per-program rules (allowed.cpp).
  MaybeFinding Allowed(const std::string& name, const Words& words);
  std::string Label(const std::string& name, const Words& words) const;
  MaybeFinding Property(const Word& prop);
  std::pair<MaybeFinding, ParsedFlags> Gate(const std::string& key, const Words& words, const Finding& fallback,
                                            std::optional<bool> stop = {});

  // Safe forms of file and edit commands (forms.cpp).
  MaybeFinding CdSafe(const Words& words);
  MaybeFinding ChmodSafe(const Words& words, const Finding& fallback);
  MaybeFinding RemoveSafe(const Words& words, const Finding& fallback);
  std::optional<Word> ProjectScript(const Words& words);

  // Safe forms of developer tools (devtools.cpp).
  MaybeFinding GitSafe(const Words& words);
  MaybeFinding Packages(const std::string& name, const Words& words);
  MaybeFinding Runner(const std::string& name, const Words& words, const Finding& fallback);
  MaybeFinding PythonSafe(const Words& words, const Finding& fallback);
  MaybeFinding GoSafe(const Words& words, const Finding& fallback);

 private:
  // What one judgement learns of a path, remembered for the rest of it: links
  // do not change while one step is judged, and the same words come back in
  // the clearly-safe test and in the risk rules.
  struct Facts {
    std::optional<std::string> real;
    signed char location = -1;
    signed char guard = -1;
    signed char settings = -1;
    signed char notes = -1;
    signed char inside[2] = {-1, -1};
    std::optional<std::string> kind;
  };
  Facts& FactsOf(const std::string& path) const { return facts_[path]; }
  const std::string& RealOf(const std::string& path) const {
    Facts& f = FactsOf(path);
    if (!f.real) f.real = RealUncached(path);
    return *f.real;
  }
  std::string RealUncached(const std::string& path) const;
  mutable std::unordered_map<std::string, Facts> facts_;
  mutable std::unordered_map<std::string, std::optional<std::string>> resolved_;
  std::vector<std::string> guard_folded_;  // the guard's paths, folded, each ending in "/"
  std::string claude_folded_, codex_folded_;
  std::optional<std::string> ResolveUncached(std::string_view text, bool logical) const;
  int LocationUncached(const std::string& path) const;
  std::string ProtectedKindUncached(const std::string& path) const;
  std::string Physical(const std::string& joined) const;
  void EndCommand();
  bool tentative_ = false;         // a cd since the last && chain began
  int cds_ = 0;                    // folder changes walked
  std::vector<std::string> writes_;   // files written by the current command
  std::vector<std::string> written_;  // files written by earlier commands
  const Words* running_ = nullptr;     // the command the clearly-safe test judges
  bool IsGuardText(const std::string& path) const;
  bool IsSettingsText(const std::string& path) const;
  std::string ProtectedKindIn(const std::string& path, const std::string& project) const;
  std::vector<Word> BraceWords(const Word& word) const;
  size_t glob_budget_ = 0;  // entries listed by glob expansion in this step
};

// Plain forms of sed, awk and perl (forms.cpp).
struct FilesForm {
  bool ok = false;
  Words files;
};
FilesForm SedFiles(const Words& words);
FilesForm SedEdit(const Words& words);
bool ReadOnlySed(std::string_view script);
bool SedMightTouchFiles(std::string_view word);
FilesForm AwkFiles(const Words& words);
FilesForm PerlEdit(const Words& words);
// find's words as it reads them: the "--" that ends its leading options
// dropped, its start points ("." when none), and whether it follows links.
struct FindForm {
  Words words;
  Words starts;
  bool follow = false;
};
FindForm FindParts(const Words& words);
bool PlainSubstitution(std::string_view code);
bool SimpleMode(std::string_view mode);
bool PlainSuffix(std::string_view suffix);
bool GlobPart(std::string_view segment, std::string_view name);
// A glob word with a part that the shell may expand to "..".
bool GlobReachesUp(const Word& word, bool windows);
bool HarmlessName(std::string_view name);
bool IsChecker(std::string_view name);
std::optional<std::string> PytestFile(std::string_view text);

}  // namespace quillmere::agents::guard
