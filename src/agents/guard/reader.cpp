/*
 * Turns shell command text into pipelines of commands, words and redirections, and offers small
 * tests on the resulting strings. ReadShell builds a Reader, whose List walks one code point array
 * through a shared position; separators close the command and pipeline being built, while words
 * and redirections fill them. Text that a nested command would run is collected as raw strings in
 * a word's subs and is not parsed here. Here-document bodies are attached after the newline that
 * ends their line, once the pipelines they belong to are stored. The functions after Reader keep
 * no state between calls.
 */
#include "agents/guard/reader.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

// Redirect takes the first entry that matches, so a longer operator must stand before its own
// prefixes. With "<<" ahead of "<<-", the text "<<-EOF" would give the delimiter "-EOF" and lose
// the tab stripping.
constexpr std::array<std::u32string_view, 16> kOps = {
    U"&>>!", U"&>>", U"&>!", U"&>", U"<<<", U"<<-", U"<<", U"<&",
    U"<>",   U">>!", U">>",  U">|", U">!",  U">&",  U">",  U"<"};

// Drops the "!" and "|" that force an overwrite, so code that looks at Redir::op meets one
// spelling per effect: ">|" and ">!" both become ">". Other operators pass through unchanged.
std::string FoldOp(std::u32string_view op) {
  if (op == U"&>>!") return "&>>";
  if (op == U"&>!") return "&>";
  if (op == U">>!") return ">>";
  if (op == U">!" || op == U">|") return ">";
  return Utf8(op);
}

// These characters may form the unquoted start of a word, kept in Word::lead. They are enough for
// "NAME=" and "NAME+=", which AssignedName looks for there.
bool IsLeadChar(char32_t c) { return IsAsciiAlnum(c) || c == '_' || c == '+' || c == '='; }

bool IsName(std::string_view s) {
  if (s.empty() || !(IsAsciiLetter(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Reads up to the ")" closing an opening already consumed; s[i] is the first
// inner byte. Quoted parts and escapes are copied whole.
std::string CaptureBytes(std::string_view s, size_t& i) {
  std::string out;
  // The opening parenthesis the caller consumed counts as one. For "a (b) c) d" the inner pair
  // goes to 2 and back, and the result is "a (b) c" with i just past the last parenthesis of the
  // group.
  int depth = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // A backslash as the last byte has no partner: substr then gives one byte, and the min keeps
      // i from passing the end.
      out.append(s.substr(i, 2));
      i = std::min(i + 2, s.size());
      continue;
    }
    if (c == '\'' || c == '"') {
      out.push_back(c);
      ++i;
      // A parenthesis inside quotes must not change the depth, so the run is copied here in one
      // go. A backslash is special inside double quotes but plain text inside single ones.
      while (i < s.size() && s[i] != c) {
        if (c == '"' && s[i] == '\\' && i + 1 < s.size()) {
          out.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        out.push_back(s[i++]);
      }
      if (i < s.size()) out.push_back(s[i++]);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) {
        ++i;
        return out;
      }
      --depth;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// The text between backquotes as the shell runs it: a backslash is removed
// only before $, ` and \ (elsewhere it stays, as inside bash's backquotes).
std::string BackquoteBytes(std::string_view s, size_t& i) {
  std::string out;
  while (i < s.size() && s[i] != '`') {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char d = s[i + 1];
      if (d == '$' || d == '`' || d == '\\') {
        out.push_back(d);
      } else {
        out.push_back('\\');
        out.push_back(d);
      }
      i += 2;
      continue;
    }
    out.push_back(s[i++]);
  }
  // Steps over the closing backquote when there is one; unterminated text leaves i at the end.
  if (i < s.size()) ++i;
  return out;
}

// Finds the command and process substitutions that a text the shell expands
// (arithmetic, ${...}, array values, unquoted here-document bodies) runs.
void ScanSubs(std::string_view s, std::vector<std::string>& out) {
  bool dq = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      dq = !dq;
      ++i;
      continue;
    }
    if (c == '\'' && !dq) {
      size_t j = s.find('\'', i + 1);
      if (j == std::string_view::npos) return;
      i = j + 1;
      continue;
    }
    if (c == '`') {
      ++i;
      out.push_back(BackquoteBytes(s, i));
      continue;
    }
    if (c == '$' && next == '(') {
      if (i + 2 < s.size() && s[i + 2] == '(') {
        i += 3;  // arithmetic: its inner text is scanned in turn
        continue;
      }
      i += 2;
      // Nested substitutions stay inside the captured text: "$(a $(b))" adds the single entry "a
      // $(b)", so a caller that wants the inner command has to read that entry in turn.
      out.push_back(CaptureBytes(s, i));
      continue;
    }
    // Inside double quotes "<(" and ">(" are ordinary text to the shell, hence the test on dq;
    // "$(" and backquotes work in both states.
    if ((c == '<' || c == '>') && next == '(' && !dq) {
      i += 2;
      out.push_back(CaptureBytes(s, i));
      continue;
    }
    ++i;
  }
}

// A here-document whose body has not been read yet. It names its redirection by indexes and not by
// pointer, because the command and pipeline are moved into other vectors before the body is
// reached.
struct Heredoc {
  std::string delim;
  bool strip = false;
  bool expand = false;  // unquoted delimiter: the body is expanded
  size_t pipeline = 0, command = 0, redir = 0;
};

class Reader {
 public:
  Reader(std::string_view text, std::string_view home, bool windows)
      : c_(Runes(text)), n_(c_.size()), home_(home), windows_(windows) {}

  // Dispatches on the character at pos_. Separators close what cmd_ and pipe_ hold, and the rest
  // becomes words or redirections. Every branch must move pos_ forward or the loop would not end.
  // The result is moved out at the end, so a Reader serves for one call.
  std::vector<Pipeline> List() {
    while (true) {
      if (pos_ >= n_) {
        EndPipeline("");
        return std::move(result_);
      }
      char32_t c = c_[pos_];
      // Only spaces and tabs are blank to the shell: a carriage return is
      // part of a word, so a "#" after one starts no comment.
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\\' && At(pos_ + 1) == '\n') {
        pos_ += 2;
      } else if (c == '\n') {
        ++pos_;
        // The pipeline must be stored before the bodies are read, since SkipHeredocs finds its
        // redirections through result_.
        EndPipeline(";");
        SkipHeredocs();
      } else if (c == '#') {
        while (pos_ < n_ && c_[pos_] != '\n') ++pos_;
      } else if (c == '&') {
        if (At(pos_ + 1) == '>') {
          Redirect();
        } else if (At(pos_ + 1) == '&') {
          pos_ += 2;
          EndPipeline("&&");
        } else {
          ++pos_;
          cmd_.background = true;
          // The "&" applies to the whole pipeline: in "a | b &", a already waits in pipe_ while b
          // is still in cmd_, so both places are marked.
          for (Cmd& x : pipe_) x.background = true;
          EndPipeline("&");
        }
      } else if (c == '|') {
        if (At(pos_ + 1) == '|') {
          pos_ += 2;
          EndPipeline("||");
        } else {
          // "|&" is read as a plain pipe; the "&" is skipped here so that it is not taken for a
          // background mark on the next turn.
          pos_ += At(pos_ + 1) == '&' ? 2 : 1;
          FinishCommand();
        }
      } else if (c == '(') {
        size_t close = 0;
        // "f()" and "f ( )" define a function. The pair is kept as a word of its own, "()", so the
        // command reads as "f" followed by "()" and no subshell is opened.
        if (!cmd_.words.empty() && CloseAt(pos_ + 1, close)) {
          pos_ = close + 1;
          cmd_.words.push_back(Word::Plain("()"));
        } else if (At(pos_ + 1) == '(' && (cmd_.words.empty() || cmd_.words.back().text == "for") &&
                   Arithmetic()) {
        } else {
          ++pos_;
          // Closes what came before the parenthesis while depth_ still has its old value; raising
          // the depth first would mark that earlier command as grouped.
          EndPipeline("(");
          ++depth_;
        }
      } else if (c == ')') {
        ++pos_;
        // The inner commands are finished before the depth drops, so the last one in the
        // parentheses is still marked grouped. A stray ")" leaves the depth at zero.
        EndPipeline(")");
        if (depth_ > 0) --depth_;
      } else if (c == ';') {
        ++pos_;
        EndPipeline(";");
      } else if (c == '<' || c == '>') {
        // "<(" and ">(" start a process substitution, which is an argument and not a redirection.
        if (At(pos_ + 1) == '(') {
          AddWord();
        } else {
          Redirect();
        }
      } else if (IsAsciiDigit(c) && IsFdRedirect()) {
        Redirect();
      } else {
        AddWord();
      }
    }
  }

 private:
  // Lies outside the Unicode range, so it equals no character of the text and At can be used for
  // lookahead without a bounds check.
  static constexpr char32_t kEnd = 0xFFFFFFFF;
  char32_t At(size_t i) const { return i < n_ ? c_[i] : kEnd; }
  void Append(std::string& s, char32_t c) { AppendRune(s, c); }
  void Advance(size_t k) { pos_ = std::min(pos_ + k, n_); }

  void AddWord() {
    size_t before = pos_;
    Word w = ReadWord();
    if (pos_ == before) {  // never stall on a character no step takes
      ++pos_;
      return;
    }
    cmd_.words.push_back(std::move(w));
  }

  // Moves cmd_ into pipe_ and starts a fresh one. A command with redirections but no words, such
  // as "> file", is kept because it still has an effect; one with neither is dropped.
  void FinishCommand() {
    if (depth_ > 0) cmd_.grouped = true;
    if (!cmd_.words.empty() || !cmd_.redirs.empty()) pipe_.push_back(std::move(cmd_));
    cmd_ = Cmd{};
  }

  void EndPipeline(const char* then) {
    FinishCommand();
    for (Cmd& x : pipe_) x.then = then;
    // An empty pipeline leaves no entry. In "a &&" followed by a newline, a is stored with "&&",
    // and the ";" of the newline then finds nothing to store or overwrite.
    if (!pipe_.empty()) result_.push_back(std::move(pipe_));
    pipe_ = Pipeline{};
  }

  // An arithmetic command "(( ... ))" (also after "for"), read as one word so
  // that "<<" inside it starts no here-document. False, with nothing read,
  // when the parentheses close otherwise: then they are nested subshells.
  bool Arithmetic() {
    size_t i = pos_ + 2;
    int depth = 0;
    while (i < n_) {
      // Text a shell accepts closes each "((" soon; only text it rejects
      // anyway could make these scans add up.
      if (++arith_steps_ > 4 * n_ + 65536) return false;
      char32_t c = c_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        ++i;
        while (i < n_ && c_[i] != c) i += (c == '"' && c_[i] == '\\') ? 2 : 1;
        ++i;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          // At depth 0 the two closers must touch. In "((a); (b))" the first unmatched ")" is
          // followed by ";", so this is a subshell and the caller opens it as such.
          if (At(i + 1) != ')') return false;
          break;
        }
        --depth;
      }
      ++i;
    }
    if (i >= n_) return false;
    Word w;
    // i stands on the first of the two closers. For "((a<<2))" at position 0, i is 6, the inner
    // text is the 4 characters "a<<2", and pos_ moves on to 8.
    std::string inner = Utf8(std::u32string_view(c_.data() + pos_ + 2, i - pos_ - 2));
    ScanSubs(inner, w.subs);
    w.text = "((" + inner + "))";
    w.dynamic = true;
    pos_ = i + 2;
    cmd_.words.push_back(std::move(w));
    return true;
  }

  // Whether the next non-blank characters from i are ")"; close is its index.
  bool CloseAt(size_t i, size_t& close) const {
    while (i < n_ && (c_[i] == ' ' || c_[i] == '\t')) ++i;
    if (i < n_ && c_[i] == ')') {
      close = i;
      return true;
    }
    return false;
  }

  bool IsEnd(size_t i) const {
    if (i >= n_) return true;
    char32_t c = c_[i];
    return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' ||
           c == '(' || c == ')' || c == '<' || c == '>';
  }

  bool IsFdRedirect() const {
    size_t i = pos_;
    while (i < n_ && IsAsciiDigit(c_[i])) ++i;
    return i < n_ && (c_[i] == '<' || c_[i] == '>');
  }

  // Reads one word from pos_, joining quoted and unquoted parts into w.text while the flags record
  // what the plain text no longer shows. It may return without moving when it stands on a
  // character that ends a word; callers compare pos_ to tell that from an empty quoted word.
  Word ReadWord() {
    Word w;
    size_t start = pos_;
    bool lead_open = true;
    while (pos_ < n_) {
      char32_t c = c_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == ')')
        break;
      if (c == '<' || c == '>') {
        if (pos_ == start && At(pos_ + 1) == '(') {
          pos_ += 2;
          std::string inner = Capture();
          w.text += c == '<' ? "<(" : ">(";
          w.text += inner;
          w.text += ")";
          w.subs.push_back(std::move(inner));
          w.dynamic = w.process = true;
          lead_open = false;
          continue;
        }
        break;
      }
      if (c == '(') {
        size_t close = 0;
        // At the start of a word "(" belongs to the caller, and after a name "()" is a function
        // definition. Otherwise the group is part of the word: "arr=(a b)" stays one word because
        // "arr=" is no name.
        if (pos_ == start || (IsName(w.text) && CloseAt(pos_ + 1, close))) break;
        ++pos_;
        std::string inner = Capture();
        ScanSubs(inner, w.subs);
        w.text += "(" + inner + ")";
        w.dynamic = true;
        lead_open = false;
        continue;
      }
      // lead takes characters until the first one that is quoted, expanded or otherwise not
      // allowed. From a"b"=c it keeps just "a", so a quoted part cannot pass for an assignment.
      if (lead_open) {
        if (IsLeadChar(c)) {
          w.lead.push_back(static_cast<char>(c));
        } else {
          lead_open = false;
        }
      }
      // In zsh a leading "=name" expands to the path of that command, so the text is marked as not
      // final. A lone "=" is an ordinary word.
      if (c == '=' && pos_ == start && !IsEnd(pos_ + 1)) {
        w.text += '=';
        w.dynamic = true;
        ++pos_;
      } else if (c == '\'') {
        w.quoted = true;
        ++pos_;
        while (pos_ < n_ && c_[pos_] != '\'') Append(w.text, c_[pos_++]);
        Advance(1);
      } else if (c == '"') {
        DoubleQuoted(w);
      } else if (c == '\\') {
        char32_t d = At(pos_ + 1);
        if (!windows_) {
          w.quoted = true;
          // An escaped newline joins two lines and adds nothing, so "ab", backslash, newline, "cd"
          // reads as "abcd". Other escaped characters are taken literally and skip the glob, brace
          // and tilde tests below.
          if (d != kEnd && d != '\n') Append(w.text, d);
          Advance(2);
        } else {
          // Here a backslash is kept as text so that paths such as C:\tmp survive. A quote after
          // it is left for the next turn, which reads it as an opening quote, and the word is
          // marked dynamic.
          w.text += '\\';
          if (d == '"' || d == '\'') w.dynamic = true;
          ++pos_;
        }
      } else if (c == '$') {
        Dollar(w, false);
      } else if (c == '`') {
        Backtick(w);
      } else if (c == '~' && pos_ == start && !home_.empty() && (At(pos_ + 1) == '/' || IsEnd(pos_ + 1))) {
        w.text += home_;
        ++pos_;
      } else if (c == '~' && pos_ == start && At(pos_ + 1) != '/' && !IsEnd(pos_ + 1)) {
        // ~user, ~+ and ~- name folders known only when the command runs.
        w.tilde = true;
        Append(w.text, c);
        ++pos_;
      } else {
        // Reached for unquoted characters alone, so glob and brace are not set by a quoted "*" or
        // "{", which the shell takes literally.
        if (c == '*' || c == '?' || c == '[') w.glob = true;
        if (c == '{' || c == '}') w.brace = true;
        Append(w.text, c);
        ++pos_;
      }
    }
    return w;
  }

  void DoubleQuoted(Word& w) {
    w.quoted = true;
    ++pos_;
    while (pos_ < n_ && c_[pos_] != '"') {
      char32_t c = c_[pos_];
      if (c == '\\') {
        char32_t d = At(pos_ + 1);
        // Inside double quotes a backslash escapes just these five; before another character it
        // stays, so "a\b" keeps its backslash. An escaped newline vanishes.
        if (d == '"' || d == '\\' || d == '$' || d == '`' || d == '\n') {
          if (d != '\n') Append(w.text, d);
          if (windows_ && d == '"') w.dynamic = true;
          pos_ += 2;
        } else {
          w.text += '\\';
          ++pos_;
        }
      } else if (c == '$') {
        Dollar(w, true);
      } else if (c == '`') {
        Backtick(w);
      } else {
        Append(w.text, c);
        ++pos_;
      }
    }
    Advance(1);
  }

  // Called with pos_ on the dollar sign and moves past it and what it introduces. Expansions that
  // cannot be resolved are written back into w.text as they were read and set w.dynamic; in_double
  // is needed because $'...' has no special meaning within double quotes.
  void Dollar(Word& w, bool in_double) {
    char32_t d = At(pos_ + 1);
    if (d == '(' && At(pos_ + 2) == '(') {
      pos_ += 3;
      std::string inner = Capture();
      ScanSubs(inner, w.subs);
      // Capture ends at the first unmatched ")", so "$((1+2))" gives "1+2" with one closer left;
      // that one is added below only if it is present.
      w.text += "$((" + inner + ")";
      if (At(pos_) == ')') {
        w.text += ')';
        ++pos_;
      }
      w.dynamic = true;
    } else if (d == '[') {
      // $[ ... ]: the old form of arithmetic expansion.
      pos_ += 2;
      std::string inner = Enclosed('[', ']', false);
      ScanSubs(inner, w.subs);
      w.text += "$[" + inner + "]";
      w.dynamic = true;
    } else if (d == '(') {
      pos_ += 2;
      std::string inner = Capture();
      w.text += "$(" + inner + ")";
      w.subs.push_back(std::move(inner));
      w.dynamic = true;
    } else if (d == '{') {
      pos_ += 2;
      std::string inner = Enclosed('{', '}', true);
      // HOME is replaced only at the front of a word with nothing dynamic before it and a known
      // home. An operator form such as ${HOME:-x} has a different inner text and stays dynamic.
      if (inner == "HOME" && w.text.empty() && !w.dynamic && !home_.empty()) {
        w.text += home_;
      } else {
        ScanSubs(inner, w.subs);
        w.text += "${" + inner + "}";
        w.dynamic = true;
      }
    } else if (d == '\'' && !in_double) {
      AnsiC(w);
    } else if (d == '_' || IsAsciiLetter(d)) {
      size_t i = pos_ + 1;
      std::string name;
      while (i < n_ && (IsAsciiAlnum(c_[i]) || c_[i] == '_')) name.push_back(static_cast<char>(c_[i++]));
      pos_ = i;
      if (name == "HOME" && w.text.empty() && !w.dynamic && !home_.empty()) {
        w.text += home_;
      } else {
        w.text += "$" + name;
        w.dynamic = true;
      }
    } else if (d != kEnd && d >= 0x80 && IsLetterRune(d)) {
      // Takes the dollar sign alone; the letter joins the text on the caller's next turn.
      w.text += '$';
      w.dynamic = true;
      ++pos_;
    } else if (IsAsciiDigit(d) || d == '?' || d == '$' || d == '!' || d == '#' || d == '*' ||
               d == '-' || d == '@') {
      w.text += '$';
      Append(w.text, d);
      w.dynamic = true;
      // A positional parameter without braces has one digit: $10 is $1 followed by a plain "0", so
      // exactly one character is taken.
      pos_ += 2;
    } else {
      w.text += '$';
      ++pos_;
    }
  }

  // Copies an escaped character or a whole quoted run as it stands: neither
  // can end the construct being read. False when the next character starts neither.
  bool CopyQuoted(std::string& out) {
    const char32_t c = c_[pos_];
    if (c == '\\') {
      Append(out, c);
      if (pos_ + 1 < n_) Append(out, c_[pos_ + 1]);
      Advance(2);
      return true;
    }
    if (c != '\'' && c != '"') return false;
    Append(out, c);
    ++pos_;
    while (pos_ < n_ && c_[pos_] != c) {
      if (c == '"' && c_[pos_] == '\\' && pos_ + 1 < n_) {
        Append(out, c_[pos_]);
        Append(out, c_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      Append(out, c_[pos_++]);
    }
    if (pos_ < n_) Append(out, c_[pos_++]);
    return true;
  }

  // Up to the `close` matching an `open` already consumed, as the shell reads
  // it: quotes, escapes, nested pairs and $(...) inside do not end it; with
  // backquotes, neither does a backquoted part. ${...} reads with
  // backquotes, $[...] without.
  std::string Enclosed(char32_t open, char32_t close, bool backquotes) {
    std::string out;
    int depth = 1;
    while (pos_ < n_) {
      char32_t c = c_[pos_];
      // Must run before the tests for open and close, so that a quoted closer is not counted:
      // ${a:-"}"} yields the inner text a:-"}" with its quotes.
      if (CopyQuoted(out)) continue;
      if (c == '$' && At(pos_ + 1) == '(') {
        out += "$(";
        pos_ += 2;
        out += Capture();
        out += ")";
        continue;
      }
      if (backquotes && c == '`') {
        out += '`';
        ++pos_;
        while (pos_ < n_ && c_[pos_] != '`') {
          if (c_[pos_] == '\\' && pos_ + 1 < n_) Append(out, c_[pos_++]);
          Append(out, c_[pos_++]);
        }
        if (pos_ < n_) {
          out += '`';
          ++pos_;
        }
        continue;
      }
      if (c == open) {
        // Nested pairs raise the depth: in ${a:-${b}} the first "}" brings it from 2 to 1 and is
        // copied, and the second ends the text.
        ++depth;
      } else if (c == close) {
        if (--depth == 0) {
          ++pos_;
          return out;
        }
      }
      Append(out, c);
      ++pos_;
    }
    return out;
  }

  void Backtick(Word& w) {
    ++pos_;
    std::string raw;
    while (pos_ < n_ && c_[pos_] != '`') {
      // Escapes are kept in this first pass, so an escaped backquote does not end the text and
      // BackquoteBytes can still tell it from a closing one. It then removes the backslash, giving
      // the nested command its own backquotes.
      if (c_[pos_] == '\\' && pos_ + 1 < n_) Append(raw, c_[pos_++]);
      Append(raw, c_[pos_++]);
    }
    Advance(1);
    size_t i = 0;
    std::string inner = BackquoteBytes(raw, i);
    w.text += "`" + inner + "`";
    w.subs.push_back(std::move(inner));
    w.dynamic = true;
  }

  // Up to the ")" closing an opening already consumed.
  std::string Capture() {
    std::string out;
    int depth = 1;
    while (pos_ < n_) {
      char32_t c = c_[pos_];
      if (CopyQuoted(out)) continue;
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 1) {
          ++pos_;
          return out;
        }
        --depth;
      }
      Append(out, c);
      ++pos_;
    }
    return out;
  }

  // Reads $'...' with pos_ on the dollar sign. Escapes with a known single character are decoded;
  // the others mark the word dynamic because its text is then not exact.
  void AnsiC(Word& w) {
    w.quoted = true;
    pos_ += 2;
    while (pos_ < n_ && c_[pos_] != '\'') {
      char32_t c = c_[pos_];
      if (c != '\\') {
        Append(w.text, c);
        ++pos_;
        continue;
      }
      char32_t d = At(pos_ + 1);
      if (d == kEnd) {
        ++pos_;
        break;
      }
      char32_t simple = 0;
      switch (d) {
        case 'a': simple = 7; break;
        case 'b': simple = 8; break;
        case 'f': simple = 12; break;
        case 'n': simple = 10; break;
        case 'r': simple = 13; break;
        case 't': simple = 9; break;
        case 'v': simple = 11; break;
        case '\\': case '\'': case '"': case '?': simple = d; break;
        default: break;
      }
      if (simple != 0) {
        Append(w.text, simple);
        pos_ += 2;
      } else if (d == 'x') {
        size_t i = pos_ + 2;
        unsigned value = 0;
        int count = 0;
        // isxdigit is defined only for unsigned char values and EOF, so larger code points are
        // replaced by 0, which is no hex digit. At most two digits count: \x414 is "A" followed by
        // "4".
        while (count < 2 && i < n_ && std::isxdigit(c_[i] < 0x80 ? static_cast<int>(c_[i]) : 0)) {
          char32_t h = c_[i];
          value = value * 16 + (IsAsciiDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++count;
          ++i;
        }
        // Without digits, or with the value 0, nothing is appended and the word becomes dynamic.
        if (count > 0 && value > 0) {
          Append(w.text, value);
        } else {
          w.dynamic = true;
        }
        pos_ = i;
      } else if (d >= '0' && d <= '7') {
        size_t i = pos_ + 1;
        unsigned value = 0;
        int count = 0;
        while (count < 3 && i < n_ && c_[i] >= '0' && c_[i] <= '7') {
          value = value * 8 + (c_[i] - '0');
          ++count;
          ++i;
        }
        // \101 is 1*64 + 0*8 + 1 = 65, the letter A. Three digits can reach 511, so \400, which is
        // 256, falls outside the range and adds no text.
        if (value >= 1 && value <= 255) {
          Append(w.text, value);
        } else {
          w.dynamic = true;
        }
        pos_ = i;
      } else {
        // Escapes not decoded here stay as written, backslash included.
        w.dynamic = true;
        w.text += '\\';
        Append(w.text, d);
        pos_ += 2;
      }
    }
    Advance(1);
  }

  // Reads one redirection, with pos_ on its operator or on the digits before it. The descriptor
  // number is skipped and not recorded, so "2>f" and ">f" give the same Redir.
  void Redirect() {
    while (pos_ < n_ && IsAsciiDigit(c_[pos_])) ++pos_;
    std::u32string_view rest(c_.data() + pos_, n_ - pos_);
    std::u32string_view op;
    for (auto candidate : kOps) {
      if (rest.substr(0, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    if (op.empty()) {  // not reached: callers stand on an operator
      Advance(1);
      return;
    }
    pos_ += op.size();
    Redir r;
    r.op = FoldOp(op);
    while (pos_ < n_ && (c_[pos_] == ' ' || c_[pos_] == '\t')) ++pos_;
    char32_t c = At(pos_);
    bool none = c == kEnd || c == '\n' || c == ';' || c == '|' || c == '&' || c == '(' || c == ')';
    if (!none) {
      size_t before = pos_;
      Word t = ReadWord();
      // ReadWord may stop without moving, for example on a second "<"; the target then stays
      // unset, which differs from an empty target such as ''.
      if (pos_ != before) r.target = std::move(t);
    }
    if ((r.op == "<<" || r.op == "<<-") && r.target) {
      // The three sizes are the indexes that the pipeline, the command and this redirection will
      // have once stored, so this must come before the push_back below. Quoting part of the
      // delimiter is enough to turn expansion of the body off.
      heredocs_.push_back(Heredoc{r.target->text, r.op == "<<-", !r.target->quoted, result_.size(),
                                  pipe_.size(), cmd_.redirs.size()});
    }
    if ((r.op == "<&" || r.op == ">&") && r.target) {
      const std::string& t = r.target->text;
      bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      // "2>&1" and "2>&-" copy or close a descriptor and name no file, so the target is cleared;
      // ">&log" keeps its target.
      if (t == "-" || digits) r.target.reset();
    }
    cmd_.redirs.push_back(std::move(r));
  }

  void SkipHeredocs() {
    // Bodies follow one another in the order their operators were written, so they are read in
    // that order. A body whose delimiter is missing runs to the end of the text.
    for (const Heredoc& h : heredocs_) {
      std::string body;
      while (pos_ < n_) {
        size_t e = pos_;
        while (e < n_ && c_[e] != '\n') ++e;
        // The line is compared byte for byte, carriage returns included: the
        // delimiter word keeps any it was written with, as the shell's does.
        size_t s = pos_;
        // For "<<-" leading tabs, not spaces, are removed from each line, so the closing delimiter
        // may be indented by tabs as well.
        if (h.strip)
          while (s < e && c_[s] == '\t') ++s;
        std::string line = Utf8(std::u32string_view(c_.data() + s, e - s));
        pos_ = std::min(e + 1, n_);
        if (line == h.delim) break;
        body += line;
        body += '\n';
      }
      if (h.pipeline < result_.size() && h.command < result_[h.pipeline].size() &&
          h.redir < result_[h.pipeline][h.command].redirs.size()) {
        Redir& r = result_[h.pipeline][h.command].redirs[h.redir];
        // The scan must come before the move, which leaves body without its text.
        if (h.expand && r.target) ScanSubs(body, r.target->subs);
        r.body = std::move(body);
      }
    }
    heredocs_.clear();
  }

  std::u32string c_;
  // Members are initialized in the order they are declared, and n_ is computed from c_, so it has
  // to stay below it.
  size_t n_;
  std::string home_;
  bool windows_;
  size_t pos_ = 0;
  // Number of subshell parentheses open at pos_; while it is above zero, finished commands are
  // marked grouped.
  int depth_ = 0;
  std::vector<Heredoc> heredocs_;
  size_t arith_steps_ = 0;
  std::vector<Pipeline> result_;
  Pipeline pipe_;
  Cmd cmd_;
};

}  // namespace

std::vector<Pipeline> ReadShell(std::string_view text, std::string_view home, bool windows) {
  return Reader(text, home, windows).List();
}

// Reduces a program path to a bare name for comparison: "/usr/bin/Git.EXE" becomes "git". Both
// slash kinds separate on every platform, and lowercasing comes first so that the suffix matches
// in either case.
std::string ProgramName(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  size_t cut = text.find_last_of("/\\");
  if (cut != std::string_view::npos) text = text.substr(cut + 1);
  std::string name = LowerUnicode(text);
  if (EndsWith(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

// Returns the variable a word assigns to, or an empty string. "PATH+=x" gives "PATH+" before the
// "=", and the "+" is then dropped; "=x" and "1a=x" fail as names.
std::string AssignedName(const Word& word) {
  size_t eq = word.lead.find('=');
  if (eq == std::string::npos) return "";
  std::string name = word.lead.substr(0, eq);
  if (!name.empty() && name.back() == '+') name.pop_back();
  return IsName(name) ? name : "";
}

bool PlainProgram(std::string_view text) {
  if (text.empty()) return false;
  // The unsigned type matters: bytes of a non-ASCII letter are 128 or more and pass, while as
  // signed values they would be negative and fail the test for control characters.
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return false;
    switch (c) {
      case '=': case ';': case '|': case '&': case '$': case '`': case '<': case '>': case '(':
      case ')': case '{': case '}': case '*': case '?': case '[': case ']': case '\'': case '"':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string> HostOf(std::string_view text) {
  if (!StartsWith(text, "http")) return std::nullopt;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The path, query and fragment go first, so that an "@" or ":" in them is not taken for user
  // information or a port. "u:p@Host:81/a@b" becomes "u:p@Host:81", then "Host:81", then "host".
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is not cut at the last one.
  if (!StartsWith(rest, "[")) {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) rest = rest.substr(0, colon);
  }
  std::string host = LowerUnicode(rest);
  if (host.empty()) return std::nullopt;
  return host;
}

bool IsPython(std::string_view name) {
  if (name == "py" || name == "pypy" || name == "pypy3" || name == "python" || name == "python3")
    return true;
  // Minor versions are accepted by pattern: "python3.12" passes, while "python3.1a" and "python2"
  // do not.
  if (!StartsWith(name, "python3.")) return false;
  for (char c : name.substr(8))
    if (!IsAsciiDigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Index of the first argument that is not a global option or the value of one, or texts.size() if
// there is none. For "-C", "dir", "push" it is 2. Options written with "=" take one place and need
// no entry in the list.
size_t GitSubcommand(const std::vector<std::string>& texts) {
  size_t i = 0;
  while (i < texts.size()) {
    const std::string& t = texts[i];
    if (!StartsWith(t, "-")) return i;
    if (t == "-C" || t == "-c" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" ||
        t == "--super-prefix" || t == "--config-env") {
      i += 2;
    } else {
      ++i;
    }
  }
  return texts.size();
}

// True when the arguments make a known program report what it would do instead of doing it. Names
// are compared in lower case without a path, as ProgramName returns them, and a program not listed
// gives false.
bool IsDryRun(std::string_view name, const std::vector<std::string>& texts) {
  static constexpr std::string_view kNames[] = {"git",      "npm",    "bun",  "pnpm",      "yarn",      "cargo",
                                                "aws",      "terraform", "tofu", "kubectl", "helm",      "rd",
                                                "ri",       "del",    "erase", "rmdir",     "copy-item", "move-item",
                                                "remove-item", "set-content"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return false;
  std::vector<std::string> before;
  for (const std::string& t : texts) {
    // After "--" the arguments are operands, so a "--dry-run" there is a name and not an option.
    if (t == "--") break;
    before.push_back(t);
  }
  auto has = [&](std::string_view w) { return std::find(before.begin(), before.end(), w) != before.end(); };
  std::string sub;
  for (const std::string& t : before) {
    if (!StartsWith(t, "-")) {
      sub = t;
      break;
    }
  }
  if (name == "git") {
    // git needs its own search: with "-C dir push" the simple one above would settle on "dir" as
    // the subcommand.
    size_t i = GitSubcommand(before);
    return i < before.size() && before[i] == "push" && (has("--dry-run") || has("-n"));
  }
  if (name == "npm" || name == "bun" || name == "pnpm" || name == "yarn" || name == "cargo")
    return sub == "publish" && has("--dry-run");
  if (name == "aws") return has("--dryrun");
  if (name == "terraform" || name == "tofu") return sub == "plan";
  if (name == "kubectl" || name == "helm") {
    bool any = false;
    for (const std::string& t : before) {
      if (t.size() >= 9 && StartsWith(t, "--dry-run")) {
        any = true;
        bool ok = t == "--dry-run" || t == "--dry-run=client" || t == "--dry-run=server" ||
                  (name == "helm" && t == "--dry-run=true");
        // One value outside the list, such as --dry-run=none, decides the answer even if another
        // occurrence was accepted.
        if (!ok) return false;
      }
    }
    return any;
  }
  if (name == "rd" || name == "ri" || name == "del" || name == "erase" || name == "rmdir" ||
      name == "copy-item" || name == "move-item" || name == "remove-item" || name == "set-content") {
    for (const std::string& t : before)
      if (LowerAscii(t) == "-whatif") return true;
  }
  return false;
}

namespace {

// The alternatives of the first expandable brace form in s, if any.
std::optional<std::vector<std::string>> ExpandFirst(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    int depth = 0;
    size_t j = i;
    std::vector<size_t> commas;
    for (; j < s.size(); ++j) {
      if (s[j] == '{') {
        ++depth;
      } else if (s[j] == '}') {
        if (--depth == 0) break;
      } else if (s[j] == ',' && depth == 1) {
        // Commas at depth 1 alone separate the alternatives. "{a,{b,c}}" gives "a" and "{b,c}",
        // and the inner form is left for a later round of BraceExpand.
        commas.push_back(j);
      }
    }
    if (j >= s.size()) return std::nullopt;
    std::string prefix = s.substr(0, i), suffix = s.substr(j + 1);
    std::vector<std::string> out;
    if (!commas.empty()) {
      size_t start = i + 1;
      // The closing brace acts as a last comma, so the loop also emits the final alternative:
      // "x{a,b}y" gives "xay" and "xby".
      commas.push_back(j);
      for (size_t c : commas) {
        out.push_back(prefix + s.substr(start, c - start) + suffix);
        start = c + 1;
      }
      return out;
    }
    // A group with no comma may be a range. If it is not, the search goes on at the next brace, so
    // "{x{a,b}}" still expands to "{xa}" and "{xb}".
    std::string inner = s.substr(i + 1, j - i - 1);
    size_t dots = inner.find("..");
    if (dots != std::string::npos) {
      std::string a = inner.substr(0, dots), b = inner.substr(dots + 2);
      auto number = [](const std::string& t) {
        // At most five characters keeps std::stoi within int, and a minus sign is accepted at the
        // front only.
        return !t.empty() && t.size() < 6 && t.find_first_not_of("-0123456789") == std::string::npos &&
               t.find('-', 1) == std::string::npos && t != "-";
      };
      if (a.size() == 1 && b.size() == 1 && IsAsciiAlnum(static_cast<unsigned char>(a[0])) &&
          IsAsciiAlnum(static_cast<unsigned char>(b[0]))) {
        int step = a[0] <= b[0] ? 1 : -1;
        for (int c = a[0];; c += step) {
          out.push_back(prefix + std::string(1, static_cast<char>(c)) + suffix);
          if (c == b[0]) break;
        }
        return out;
      }
      if (number(a) && number(b)) {
        int x = std::stoi(a), y = std::stoi(b);
        int step = x <= y ? 1 : -1;
        // The end value is included and the range may run down: {3..1} gives 3, 2, 1. The size
        // test bounds the work for a wide range.
        for (int c = x; out.size() < 300; c += step) {
          out.push_back(prefix + std::to_string(c) + suffix);
          if (c == y) break;
        }
        return out;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> BraceExpand(const std::string& text, size_t cap) {
  // Bounded by the bytes it may make, so a long word cannot blow up.
  constexpr size_t kMaxBytes = 1 << 20;
  // A word of 4096 bytes may give at most 1048576 / 4096 = 256 results. The inner max avoids
  // dividing by zero for empty text, and the outer one leaves room for at least one result.
  cap = std::max<size_t>(1, std::min(cap, kMaxBytes / std::max<size_t>(1, text.size())));
  std::vector<std::string> done;
  std::vector<std::string> work = {text};
  // Each round expands the first form of every pending word, and words with none left move to
  // done. The results therefore come in order of completion: "{{a,b},c}" gives c, a, b.
  for (int round = 0; round < 16 && !work.empty(); ++round) {
    std::vector<std::string> next;
    for (const std::string& w : work) {
      if (done.size() + next.size() >= cap) break;
      auto alts = ExpandFirst(w);
      if (!alts) {
        done.push_back(w);
      } else {
        for (std::string& a : *alts) next.push_back(std::move(a));
      }
    }
    work = std::move(next);
  }
  // Words still pending after the last round are returned with their remaining braces.
  for (std::string& w : work) done.push_back(std::move(w));
  // One expansion can add many words at once and pass the cap, so the list is trimmed here.
  if (done.size() > cap) done.resize(cap);
  return done;
}

// Follows the scp rule for "host:path": a colon marks a remote place unless a slash comes before
// it, so "./a:b" is local. On Windows a single character before the colon is a drive, as in
// "C:\x".
bool IsRemote(std::string_view text, bool windows) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (text.substr(0, colon).find('/') != std::string_view::npos) return false;
  if (windows && colon == 1) return false;
  return true;
}

}  // namespace quillmere::agents::guard
