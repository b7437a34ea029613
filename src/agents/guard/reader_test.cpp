#include "agents/guard/reader.h"
#include "agents/guard/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quillmere::agents::guard {
namespace {

// Each pipeline as its commands' words joined by spaces, commands by " | ".
std::vector<std::string> Shape(const std::vector<Pipeline>& ps) {
  std::vector<std::string> out;
  for (const Pipeline& p : ps) {
    std::string s;
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) s += " | ";
      for (size_t j = 0; j < p[i].words.size(); ++j) {
        if (j) s += ' ';
        s += p[i].words[j].text;
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(Reader, Pipelines) {
  struct Case {
    const char* text;
    std::vector<std::string> shape;
  } cases[] = {
      {"echo a#b #c", {"echo a#b"}},
      {"a && b || c; d & e | f |& g", {"a", "b", "c", "d", "e | f | g"}},
      {"foo() { rm -rf x; }", {"foo () { rm -rf x", "}"}},
      {"", {}},
      {"   \t ", {}},
      {"# only a comment", {}},
      {";;;", {}},
      {"ls \\\n -la", {"ls -la"}},
      {"cat <<'EOF' | sh\nrm -rf /\nEOF\nls", {"cat | sh", "ls"}},
      // A carriage return is part of a word, as bash reads it: the delimiter
      // line matches with it, and the last command's word keeps it.
      {"cat <<EOF\r\nbody\r\nEOF\r\nls\r\n", {"cat", "ls\r"}},
      {"cat <<-EOF\n\tbody\n\tEOF\nls", {"cat", "ls"}},
      {"cat <<EOF\nnever ends", {"cat"}},
      {"echo ')' ; rm x", {"echo )", "rm x"}},
      {"(cd x && rm y) &", {"cd x", "rm y"}},
      // Arithmetic is one word: "<<" inside it starts no here-document.
      {"echo $[1<<2]\nrm x", {"echo $[1<<2]", "rm x"}},
      {"echo $[a[1]<<2] y", {"echo $[a[1]<<2] y"}},
      {"(( x = 1 << 2 ))\nrm x", {"(( x = 1 << 2 ))", "rm x"}},
      {"for ((i=0; i<<2; i++)); do :; done\nrm x", {"for ((i=0; i<<2; i++))", "do :", "done", "rm x"}},
      {"((cd x) )", {"cd x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shape(ReadShell(c.text, "/home/u", false)), c.shape) << c.text;
}

TEST(Reader, Words) {
  auto ps = ReadShell("FOO=1 BAR='x y' cmd 'FOO'=1", "/h", false);
  ASSERT_EQ(ps.size(), 1u);
  const auto& w = ps[0][0].words;
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].lead, "FOO=1");
  EXPECT_EQ(AssignedName(w[0]), "FOO");
  EXPECT_EQ(w[1].text, "BAR=x y");
  EXPECT_EQ(w[1].lead, "BAR=");
  EXPECT_TRUE(w[1].quoted);
  EXPECT_EQ(AssignedName(w[1]), "BAR");
  EXPECT_EQ(w[3].lead, "");
  EXPECT_EQ(AssignedName(w[3]), "");

  struct Case {
    const char* text;
    bool windows;
    std::string word;  // the text of the second word
    bool dynamic;
    std::vector<std::string> subs;
  } cases[] = {
      {"echo $(rm -rf /)", false, "$(rm -rf /)", true, {"rm -rf /"}},
      {"cat $HOME/x", false, "/home/u/x", false, {}},
      {"cat ~/y", false, "/home/u/y", false, {}},
      {"cat ~root/z", false, "~root/z", false, {}},
      {"cat a$HOME", false, "a$HOME", true, {}},
      {"cat ${HOME}/x", false, "/home/u/x", false, {}},
      {"echo $'\\x41\\101\\q'", false, "AA\\q", true, {}},
      {"echo $'\\x00'", false, "", true, {}},
      {"echo `ls \\`pwd\\``", false, "`ls `pwd``", true, {"ls `pwd`"}},
      {"dir C:\\Users\\x", true, "C:\\Users\\x", false, {}},
      {"dir C:\\Users", false, "C:Users", false, {}},
      {"echo \\\"x\\\"", true, "\\x\"", true, {}},
      {"echo $((1+2))", false, "$((1+2))", true, {}},
      {"echo $?", false, "$?", true, {}},
      {"echo =x", false, "=x", true, {}},
      {"echo a=(1 2)", false, "a=(1 2)", true, {}},
      // Substitutions the shell runs inside arithmetic, ${...} and arrays.
      {"echo $(( $(rm -rf ~) + 1 ))", false, "$(( $(rm -rf ~) + 1 ))", true, {"rm -rf ~"}},
      {"echo ${x:-$(rm -rf ~)}", false, "${x:-$(rm -rf ~)}", true, {"rm -rf ~"}},
      {"echo ${x:-'}'}", false, "${x:-'}'}", true, {}},
      {"a=($(rm -rf ~)) x", false, "x", false, {}},
      // Inside double quotes $' is no ANSI-C quote.
      {"echo \"$'\"x", false, "$'x", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ReadShell(c.text, c.windows ? "C:/Users/u" : "/home/u", c.windows);
    ASSERT_EQ(r.size(), 1u) << c.text;
    const auto& ws = r[0][0].words;
    if (c.text[0] == 'a') {
      EXPECT_TRUE(ws[0].dynamic) << c.text;
      EXPECT_EQ(ws[0].subs, std::vector<std::string>{"rm -rf ~"}) << c.text;
    }
    ASSERT_GE(ws.size(), 2u) << c.text;
    EXPECT_EQ(ws[1].text, c.word) << c.text;
    EXPECT_EQ(ws[1].dynamic, c.dynamic) << c.text;
    EXPECT_EQ(ws[1].subs, c.subs) << c.text;
  }
}

TEST(Reader, DoubleQuotedAnsiQuoteDoesNotHideCommands) {
  auto ps = ReadShell("echo \"$'\" ; rm -rf / ; echo \"'\"", "/h", false);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1][0].words[0].text, "rm");
}

TEST(Reader, HeredocBodySubstitutions) {
  auto ps = ReadShell("cat <<EOF\n$(rm -rf ~)\nEOF\ncat <<'Q'\n$(rm -rf ~)\nQ\n", "/h", false);
  ASSERT_EQ(ps.size(), 2u);
  ASSERT_TRUE(ps[0][0].redirs[0].target);
  EXPECT_EQ(ps[0][0].redirs[0].target->subs, std::vector<std::string>{"rm -rf ~"});
  EXPECT_TRUE(ps[1][0].redirs[0].target->subs.empty());
  EXPECT_TRUE(ps[1][0].redirs[0].target->quoted);
}

TEST(Reader, Redirections) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> redirs;  // op, target ("-" for none)
  } cases[] = {
      {"ls 2>&1 >out.txt", {{">&", "-"}, {">", "out.txt"}}},
      {"cmd &>log", {{"&>", "log"}}},
      {"cmd >|f", {{">", "f"}}},
      {"cmd >!f", {{">", "f"}}},
      {"cmd &>>!f", {{"&>>", "f"}}},
      {"cmd >&file", {{">&", "file"}}},
      {"cmd <&-", {{"<&", "-"}}},
      {"cat <<< text", {{"<<<", "text"}}},
      {"ls >", {{">", "-"}}},
  };
  for (const auto& c : cases) {
    auto ps = ReadShell(c.text, "/h", false);
    ASSERT_EQ(ps.size(), 1u) << c.text;
    const auto& rs = ps[0][0].redirs;
    ASSERT_EQ(rs.size(), c.redirs.size()) << c.text;
    for (size_t i = 0; i < rs.size(); ++i) {
      EXPECT_EQ(rs[i].op, c.redirs[i].first) << c.text;
      EXPECT_EQ(rs[i].target ? rs[i].target->text : "-", c.redirs[i].second) << c.text;
    }
  }
}

TEST(Reader, Flags) {
  auto ps = ReadShell("(cd x && rm y) &\nsleep 1 &\ndiff <(ls a) <(ls b)", "/h", false);
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_TRUE(ps[0][0].grouped);
  EXPECT_TRUE(ps[1][0].grouped);
  EXPECT_FALSE(ps[1][0].background);
  EXPECT_TRUE(ps[2][0].background);
  EXPECT_TRUE(ps[3][0].words[1].process);
  EXPECT_EQ(ps[3][0].words[2].subs, std::vector<std::string>{"ls b"});
}

TEST(Reader, ListOperators) {
  struct Case {
    const char* text;
    std::vector<std::string> then;  // after each pipeline
  } cases[] = {
      {"a && b || c; d & e | f", {"&&", "||", ";", "&", ""}},
      {"a\nb", {";", ""}},
      {"(a) ; b", {")", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Pipeline& p : ReadShell(c.text, "/h", false)) got.push_back(p.back().then);
    EXPECT_EQ(got, c.then) << c.text;
  }
  // ~user, ~+ and ~- stay as written and say so; a quoted ~ is plain text.
  auto ps = ReadShell("cat ~root/x ~+ '~x' ~/y", "/h", false);
  ASSERT_EQ(ps[0][0].words.size(), 5u);
  EXPECT_TRUE(ps[0][0].words[1].tilde);
  EXPECT_TRUE(ps[0][0].words[2].tilde);
  EXPECT_FALSE(ps[0][0].words[3].tilde);
  EXPECT_EQ(ps[0][0].words[4].text, "/h/y");
  EXPECT_FALSE(ps[0][0].words[4].tilde);
}

TEST(Reader, Lead) {
  auto ps = ReadShell("F\\OO=x FOO+=y $x=1", "/h", false);
  ASSERT_EQ(ps[0][0].words.size(), 3u);
  EXPECT_EQ(AssignedName(ps[0][0].words[0]), "");
  EXPECT_EQ(AssignedName(ps[0][0].words[1]), "FOO");
  EXPECT_EQ(AssignedName(ps[0][0].words[2]), "");
}

TEST(Text, Fold) {
  EXPECT_EQ(Fold("CLAUDE.md"), "claude.md");
  EXPECT_EQ(Fold("\xC4\xB0"), "i\xCC\x87");       // U+0130
  EXPECT_EQ(Fold("\xC5\xBF"), "s");                // U+017F
  EXPECT_EQ(Fold("e\xCC\x81"), "\xC3\xA9");       // NFC
  EXPECT_EQ(Fold("\xff"), "\xEF\xBF\xBD");        // invalid byte
}

TEST(Reader, BraceExpand) {
  using V = std::vector<std::string>;
  EXPECT_EQ(BraceExpand("{rm,-rf,~}", 10), (V{"rm", "-rf", "~"}));
  EXPECT_EQ(BraceExpand("a{b,c{d,e}}f", 10), (V{"abf", "acdf", "acef"}));
  EXPECT_EQ(BraceExpand("{a..c}", 10), (V{"a", "b", "c"}));
  EXPECT_EQ(BraceExpand("x{1..3}", 10), (V{"x1", "x2", "x3"}));
  EXPECT_EQ(BraceExpand("{}", 10), (V{"{}"}));
  EXPECT_EQ(BraceExpand("{a}", 10), (V{"{a}"}));
  EXPECT_EQ(BraceExpand("{a,b}{c,d}{e,f}", 5).size(), 5u);
}

TEST(Reader, WordFunctions) {
  EXPECT_EQ(ProgramName("C:\\Tools\\Git.EXE"), "git");
  EXPECT_EQ(ProgramName("/usr/bin/"), "bin");
  EXPECT_EQ(ProgramName("Python3.EXE"), "python3");
  EXPECT_EQ(HostOf("https://user:pw@Example.COM:8443/p?q=1"), "example.com");
  EXPECT_EQ(HostOf("http://[::1]:8080/x"), "[::1]:8080");
  EXPECT_FALSE(HostOf("ftp://x"));
  EXPECT_TRUE(IsPython("python3.12"));
  EXPECT_FALSE(IsPython("pythonx"));
  EXPECT_TRUE(PlainProgram("./run.sh"));
  EXPECT_FALSE(PlainProgram("a=b"));
  EXPECT_EQ(GitSubcommand({"-C", "x", "--no-pager", "push"}), 3u);
  EXPECT_TRUE(IsDryRun("git", {"push", "--dry-run", "-f"}));
  EXPECT_FALSE(IsDryRun("git", {"push", "--", "--dry-run"}));
  EXPECT_TRUE(IsDryRun("kubectl", {"apply", "--dry-run=client"}));
  EXPECT_FALSE(IsDryRun("kubectl", {"apply", "--dry-run=none"}));
  EXPECT_TRUE(IsDryRun("remove-item", {"x", "-WhatIf"}));
  EXPECT_TRUE(IsRemote("host:dir/", false));
  EXPECT_FALSE(IsRemote("C:/x", true));
  EXPECT_FALSE(IsRemote("a/b:c", false));
}

TEST(Reader, NastyInputs) {
  std::string deep(20000, '(');
  std::string dollars;
  for (int i = 0; i < 5000; ++i) dollars += "$(";
  const std::string inputs[] = {
      deep, dollars, std::string(1000, '`'), "\xff\xfe\x80 $'\\", "cat <<", "<<<<<<<<", "${${${", "$((((((",
      std::string("a\0b", 3), "echo \"unterminated", "'", "\\", "2>&", "&>", "f() ( ) { }",
  };
  for (const std::string& in : inputs) {
    ReadShell(in, "/h", false);
    ReadShell(in, "C:/h", true);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
}  // namespace quillmere::agents::guard
