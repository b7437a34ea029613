#pragma once
// Reads a shell command text (bash and zsh syntax, as far as judging needs)
// into pipelines of simple commands. Nothing is run or expanded except the
// home folder: a word whose value is only known when the command runs keeps
// its source form and is marked dynamic. Reading never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents::guard {

struct Word {
  std::string text;                // after quote removal
  bool dynamic = false;            // value known only at run time
  std::vector<std::string> subs;   // command and process substitution texts
  bool process = false;            // holds a process substitution
  bool glob = false;               // unquoted * ? [
  bool brace = false;              // unquoted { }
  bool quoted = false;             // some part quoted or escaped
  bool tilde = false;              // begins with an unexpanded ~user, ~+ or ~- prefix
  std::string lead;                // leading [A-Za-z0-9_+=] run of the source

  // A word holding only text, as a command given as a word list has.
  static Word Plain(std::string text) {
    Word w;
    w.text = std::move(text);
    return w;
  }
};

struct Redir {
  std::string op;  // folded operator, descriptor digits dropped
  std::optional<Word> target;
  std::string body;  // a here-document's body lines, each ending in a line feed
};

struct Cmd {
  std::vector<Word> words;
  std::vector<Redir> redirs;
  bool background = false;
  bool grouped = false;
  // What follows this command's pipeline: "&&", "||", ";" (also a line end),
  // "&", "(" or ")"; "" at the end of the text.
  std::string then;
};

using Pipeline = std::vector<Cmd>;

// Reads the whole text. home replaces ~, $HOME and ${HOME}; windows keeps
// backslashes as ordinary characters.
std::vector<Pipeline> ReadShell(std::string_view text, std::string_view home, bool windows);

// Last path part, lower case, without ".exe": C:\Tools\Git.EXE gives git.
std::string ProgramName(std::string_view text);
// The name a word assigns (NAME=value, NAME+=value), else "".
std::string AssignedName(const Word& word);
// A non-empty word with no blank, control or shell special character.
bool PlainProgram(std::string_view text);
// The host of an http(s) address, lower-cased; found only when not empty.
std::optional<std::string> HostOf(std::string_view text);
bool IsPython(std::string_view name);
// Index of git's subcommand among its argument texts (size when none).
size_t GitSubcommand(const std::vector<std::string>& texts);
bool IsDryRun(std::string_view name, const std::vector<std::string>& texts);
// host:path form; in Windows mode a drive letter is no host.
bool IsRemote(std::string_view text, bool windows);
// The words bash's brace expansion makes of text ({a,b} and {x..y} forms),
// at most cap of them; the text itself when it holds no such form.
std::vector<std::string> BraceExpand(const std::string& text, size_t cap);

}  // namespace quillmere::agents::guard
