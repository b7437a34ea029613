/*
 * Pins down the rules that decide which window shows which agent session, from the text helpers up
 * to the final choice. The first tests fix how titles, names and paths are trimmed and compared,
 * the next ones when a title counts as naming a word, a piece or a tool, and the last one runs
 * PickWindow on whole lists of window titles. The tables print the failing row's input or name, so
 * a new rule can be added as one more row. No state passes from one test to another.
 */
#include "agents/sessions/matching.h"

#include <gtest/gtest.h>

namespace quillmere::agents::sessions {
namespace {

TEST(MatchingTest, TrimAndKeys) {
  // Invisible characters are cut from the ends just as spaces are: the zero width space, the byte
  // order mark, the ideographic space and U+180E. Inside a title they stay, as the third check
  // shows.
  EXPECT_EQ(TrimTitle("\u200B\uFEFF  fix login\u3000\u180E"), "fix login");
  EXPECT_EQ(TrimTitle("\u00A0\u2028"), "");
  EXPECT_EQ(TrimTitle("a\u200Bb"), "a\u200Bb");
  // Composed and decomposed forms share one key; case stays.
  EXPECT_EQ(TitleKey(" Cafe\u0301 "), TitleKey("Caf\u00E9"));
  EXPECT_NE(TitleKey("Café"), TitleKey("café"));
  // NormName folds case as well as composing: a capital E followed by U+0301 becomes the one small
  // letter U+00E9.
  EXPECT_EQ(NormName("CAFE\u0301"), "caf\u00E9");
}

TEST(MatchingTest, PathsAndAncestors) {
  // A folder is not inside itself, with or without a separator at its end, and a shared beginning
  // is not enough: Anabel only starts like Ana. The first row also shows that drive paths are
  // compared without regard to case.
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } inside[] = {
      {"C:\\Users\\Ana\\shop", "c:\\users\\ana", true},
      {"C:\\Users\\Ana\\shop", "C:\\Users\\Ana\\", true},
      {"C:\\Users\\Ana", "C:\\Users\\Ana", false},
      {"C:\\Users\\Ana\\", "C:\\Users\\Ana", false},
      {"C:\\Users\\Anabel", "C:\\Users\\Ana", false},
      {"/home/ana/shop", "/home/ana", true},
  };
  for (const Case& c : inside) EXPECT_EQ(PathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  // The names run from the nearest parent outwards, leave out the folder itself, and stop below
  // the home folder or the root. At most four are given, so for D:\a\b\c\d\e\shop the list ends at
  // b and a is left out.
  struct Up {
    const char* dir;
    const char* home;
    std::vector<std::string> names;
  } ups[] = {
      {"C:\\Users\\ana\\code\\shop", "C:\\Users\\ana", {"code"}},
      {"C:\\Users\\ana\\shop", "C:\\Users\\ana", {}},
      {"D:\\a\\b\\c\\d\\e\\shop", "C:\\Users\\ana", {"e", "d", "c", "b"}},
      {"D:\\work\\shop", "C:\\Users\\ana", {"work"}},
      {"/home/ana/code/shop", "/home/ana", {"code"}},
      {"/srv/x/shop/", "/home/ana", {"x"}},
      {"", "/home/ana", {}},
  };
  for (const Up& u : ups) EXPECT_EQ(FolderAncestors(u.dir, u.home), u.names) << u.dir;
  // A separator at the end does not make the last element empty. The root gives itself, and an
  // empty path gives a dot.
  EXPECT_EQ(LastElement("C:\\Users\\ana\\shop\\"), "shop");
  EXPECT_EQ(LastElement("/"), "/");
  EXPECT_EQ(LastElement(""), ".");
}

TEST(MatchingTest, TitleTests) {
  // The title comes back in lower case without the app's name, which is found whatever its case
  // and goes together with the separator before it.
  EXPECT_EQ(TitleForMatching("main.go - Shop - Visual Studio Code", "Visual Studio Code"), "main.go - shop");
  EXPECT_EQ(TitleForMatching("shop \u2014 Terminal", "terminal"), "shop");
  EXPECT_EQ(TitleForMatching("TerminalShop", "Terminal"), "terminalshop");  // only after a separator
  EXPECT_EQ(TitleForMatching("Terminal - shop", "Terminal"), "terminal - shop");  // only at the end

  // These are in lower case because that is how TitleForMatching returns a title. A bracket alone
  // does not make a window remote; it has to hold one of these words.
  for (const char* t : {"x [ssh: box]", "[wsl: ubuntu] y", "z [dev container: a]", "[codespaces] q", "[tunnel: t]"}) {
    EXPECT_TRUE(RemoteTitle(t)) << t;
  }
  EXPECT_FALSE(RemoteTitle("[shop]"));

  // A hyphen, underscore, dot, digit or letter next to the word joins it to a longer name, and
  // that holds for letters outside ASCII too. In "shopshop shop" the first two hits fail and the
  // third fits, so the search has to go on after a miss. Two characters are too few for this test,
  // even when they stand alone.
  struct Bounded {
    const char* t;
    const char* w;
    bool fits;
  } bounded[] = {
      {"working on shop now", "shop", true},   {"(shop)", "shop", true},         {"shopping", "shop", false},
      {"my-shop", "shop", false},              {"shop_2", "shop", false},        {"a.shop", "shop", false},
      {"shopshop shop", "shop", true},         {"ab cd", "ab", false},           {"café au lait", "café", true},
      {"caféx", "café", false},                {"shop1", "shop", false},
  };
  for (const Bounded& b : bounded) EXPECT_EQ(TitleBounded(b.t, b.w), b.fits) << b.t << " / " << b.w;

  // Here the name must be a whole piece between separators: a hyphen, a long dash, a bar, a middle
  // dot or a bullet. Marks or brackets before the name and brackets after it are ignored, so
  // "[ssh] shop" counts as shop. A single character is too short.
  struct Segment {
    const char* t;
    const char* n;
    bool fits;
  } segments[] = {
      {"main.go - shop", "shop", true},
      {"\u25CF main.go \u2014 shop", "main.go", true},
      {"* x | [ssh] shop", "shop", true},
      {"shop (workspace) \u00B7 y", "shop", true},
      {"shop [main] \u2022 z", "shop", true},
      {"ab - cd", "ab", true},  // two characters fit as a whole piece
      {"xab - cd", "ab", false},
      {"a - b", "a", false},
  };
  for (const Segment& s : segments) EXPECT_EQ(TitleSegment(s.t, s.n), s.fits) << s.t << " / " << s.n;
}

TEST(MatchingTest, MarksAndOwnTitles) {
  // U+2802 and U+2810 lie in the same Braille block as the codex marks U+2801 and U+28FF but
  // belong to claude-code, so a plain range test would give them to the wrong tool. U+2800, the
  // block's blank pattern, is no mark.
  struct Case {
    const char* raw;
    const char* tool;
  } marks[] = {
      {"[ ! ] Action Required: shop", "codex"}, {"[ . ] ACTION REQUIRED", "codex"}, {"\u2801 shop", "codex"},
      {"\u28FF x", "codex"},                     {"\u2733 shop", "claude-code"},     {"\u25D0 x", "claude-code"},
      {"\u25D1 x", "claude-code"},               {"\u2802 x", "claude-code"},        {"\u2810 x", "claude-code"},
      {"\u2800 x", ""},                          {"shop", ""},                       {"", ""},
  };
  for (const Case& c : marks) EXPECT_EQ(LeadingMark(c.raw), c.tool) << c.raw;
  EXPECT_TRUE(Marked("\u2733 a", "claude-code"));
  // A title without a mark and an empty tool name must not count as equal.
  EXPECT_FALSE(Marked("shop", ""));

  // A window shows an own title when it starts with that tool's mark and the rest equals the title
  // after trimming and composing. Case matters here. In the last row both sides are empty after
  // trimming, and two empty titles are no match.
  struct Shows {
    const char* raw;
    const char* tool;
    const char* own;
    bool shows;
  } shows[] = {
      {"\u2733 Fix login", "claude-code", "Fix login", true},
      {"\u2733\uFE0F Fix login", "claude-code", "Fix login", true},
      {"  \u2733 Fix login \u200B", "claude-code", " Fix login", true},
      {"\u2802 Cafe\u0301", "claude-code", "Caf\u00E9", true},
      {"\u2733 fix login", "claude-code", "Fix login", false},
      {"Fix login", "claude-code", "Fix login", false},
      {"\u2733 Fix login", "codex", "Fix login", false},
      {"\u2733 ", "claude-code", "\u200B", false},
  };
  for (const Shows& s : shows) EXPECT_EQ(TitleShows(s.raw, s.tool, s.own), s.shows) << s.raw;
}

TEST(MatchingTest, PickWindow) {
  // These clues make shop the project and code its parent folder. As only_of_tool is set, a tool's
  // mark is enough to pick a window unless a row turns it off.
  WindowClues base;
  base.tool = ClaudeCode;
  base.dir = "/home/ana/code/shop";
  base.home = "/home/ana";
  base.app_name = "Terminal";
  base.only_of_tool = true;
  // In the wanted Pick the index is the position in titles, or -1 for no choice, and the count
  // covers the windows that were considered. Remote windows are left out of it: "shop [SSH: box]"
  // alone gives 0 and the same reason as no window at all.
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    std::function<void(WindowClues&)> edit;
    bool only;
    Pick want;
  } cases[] = {
      {"no windows", {}, nullptr, true, {-1, "its app has no window", 0}},
      {"one plain window, only", {"bash"}, nullptr, true, {0, "its app's only window", 1}},
      {"one plain window, not only", {"bash"}, nullptr, false, {-1, "no window says it's its", 1}},
      {"remote only window is never taken", {"shop [SSH: box]"}, nullptr, true, {-1, "its app has no window", 0}},
      {"project as a word", {"bash", "vim shop", "top"}, nullptr, true, {1, "its project", 3}},
      {"project as a piece", {"bash", "SHOP - Terminal"}, nullptr, true, {1, "its folder or one it's in", 2}},
      {"parent folder as a piece", {"bash", "code"}, nullptr, true, {1, "its folder or one it's in", 2}},
      {"own title", {"\u2733 Fix login", "\u2733 Other"},
       [](WindowClues& c) { c.own_titles = {"Fix login"}; }, true, {0, "its own title", 2}},
      {"tool's mark", {"bash", "\u2733 something"}, nullptr, true, {1, "its tool's mark", 2}},
      {"mark only when alone of its tool", {"bash", "\u2733 something"},
       [](WindowClues& c) { c.only_of_tool = false; }, false, {-1, "no window says it's its", 2}},
      {"session name, mark breaks the tie", {"fix login", "\u2733 fix login"},
       [](WindowClues& c) { c.name = "Fix Login"; }, true, {1, "its tool's mark", 2}},
      {"session name, two fit equally", {"fix login", "fix login again"},
       [](WindowClues& c) {
         // Both titles hold the session's name and the mark can't decide, so neither is taken.
         // Being told that the session is its app's only one does not help either.
         c.name = "Fix Login";
         c.only_of_tool = false;
       },
       true, {-1, "2 windows fit it equally", 2}},
      {"short session name gives no clue", {"ab x", "ab y"}, [](WindowClues& c) { c.name = "ab"; }, false,
       {-1, "no window says it's its", 2}},
      {"a folder another session works in is no clue", {"bash", "shop"},
       [](WindowClues& c) { c.others = {"/home/ana/code/shop/api"}; }, false, {-1, "no window says it's its", 2}},
      {"in an editor it still is", {"bash", "shop"},
       [](WindowClues& c) {
         // The other session works in the very same folder, yet with editor set the folder remains
         // a clue and "shop" wins.
         c.others = {"/home/ana/code/shop"};
         c.editor = true;
       },
       false, {1, "its folder or one it's in", 2}},
      {"editor folder", {"a.go - shop", "b.go - web"},
       [](WindowClues& c) {
         // The session's own folder would fit "a.go - shop", but the editor's folder comes first,
         // so the window for web is taken.
         c.editor = true;
         c.folders = {"/home/ana/code/web"};
       },
       true, {1, "its editor window's folder", 2}},
      {"several editor folders", {"a", "b"},
       [](WindowClues& c) { c.folders = {"/x/a", "/x/b"}; }, true, {-1, "its editor window has several folders", 2}},
      {"several editor folders, one window", {"a"},
       [](WindowClues& c) { c.folders = {"/x/a", "/x/b"}; }, true, {0, "its app's only window", 1}},
  };
  for (const Case& c : cases) {
    // Each row edits its own copy, so no clue leaks into the next one.
    WindowClues clues = base;
    if (c.edit) c.edit(clues);
    const Pick got = PickWindow(c.titles, c.only, clues);
    EXPECT_EQ(got.index, c.want.index) << c.name;
    EXPECT_EQ(got.why, c.want.why) << c.name;
    EXPECT_EQ(got.count, c.want.count) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::agents::sessions
