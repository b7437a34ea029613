/*
 * Checks, against the layout that LoadKit supplies, which profile pages are picked for an app in
 * front, which pages stay when that app changes, and how an app key becomes an id and path. The
 * expected page ids and their order come from that layout, so a change to its pages or known apps
 * can alter the results. The Resolve cases bring their own app list or none.
 */
#include "viewer/deckview/front.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::deckview {
namespace {

// Keeps the order of the pages, so comparing the ids checks page order too.
std::vector<std::string> Ids(const std::vector<const deckkit::Page*>& pages) {
  std::vector<std::string> out;
  for (const deckkit::Page* p : pages) out.push_back(p->id);
  return out;
}
using V = std::vector<std::string>;

TEST(DeckFront, DefaultPagesFollowTheFrontApp) {
  const auto& pages = deckkit::LoadKit().layout.pages;
  struct Case {
    FrontApp front;
    bool mac;
    V want;
  } cases[] = {
      {{"", "com.microsoft.VSCode", ""}, true, {"p.vscode"}},
      {{"", "code_code.desktop", ""}, false, {"p.vscode"}},
      {{"VS Code", "", ""}, false, {"p.vscode"}},
      {{"Google Chrome Beta", "", ""}, true, {"p.browser"}},
      {{"Chromebook", "", ""}, true, {}},
      {{"Terminal", "com.apple.Terminal", "claude-code"}, true, {"p.claude"}},
      {{"Terminal", "com.apple.Terminal", "aider"}, true, {"p.terminal"}},
      {{"", "com.microsoft.vscode", ""}, true, {}},
      {{"GarageBand", "", ""}, true, {"p.garageband", "p.mixer", "p.mixer2", "p.drums", "p.dj"}},
  };
  // The id must match in case ("com.microsoft.vscode" finds nothing), while a name may carry a
  // further word: "Google Chrome Beta" fits but "Chromebook" does not. A tool such as claude-code
  // takes the place of the terminal's own page; aider does not.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(PagesFor(pages, c.front, c.mac)), c.want) << c.front.name << c.front.id;
  }
  EXPECT_TRUE(PagesFor(pages, std::nullopt, true).empty());
}

TEST(DeckFront, LaunchersStayUp) {
  const auto& pages = deckkit::LoadKit().layout.pages;
  V shown = Follow(pages, FrontApp{"Steam", "", ""}, true, {});
  EXPECT_EQ(shown, V{"p.games"});
  shown = Follow(pages, FrontApp{"Notes", "", ""}, true, shown);
  EXPECT_EQ(shown, V{"p.games"});
  shown = Follow(pages, FrontApp{"Safari", "", ""}, true, shown);
  EXPECT_EQ(shown, V{"p.browser"});
  // Only launcher pages outlast an app without pages, so p.slack goes, as does an id that names no
  // page.
  EXPECT_EQ(Follow(pages, FrontApp{"Notes", "", ""}, true, V{"p.slack"}), V{});
  EXPECT_EQ(Follow(pages, FrontApp{"Notes", "", ""}, true, V{"gone"}), V{});
  EXPECT_EQ(Follow(pages, std::nullopt, true, V{"p.games"}), V{});
  // Neither "dev" nor "nope" adds a page to the swipe order.
  auto swipe = Ids(SwipePages(pages, V{"p.games", "dev", "nope"}));
  EXPECT_EQ(swipe.size(), 7u);  // six plain pages, then the shown one
  EXPECT_EQ(swipe.back(), "p.games");
}

TEST(DeckFront, Resolve) {
  auto r = Resolve({"Unknown Tool", "", ""}, true, std::nullopt);
  EXPECT_TRUE(r.ask);
  r = Resolve({"Safari", "", ""}, true, std::nullopt);
  EXPECT_EQ(r.id, "com.apple.Safari");
  std::vector<AppEntry> list = {{"org.mozilla.firefox.desktop", "Firefox Web Browser", "/usr/share/applications/firefox.desktop"}};
  r = Resolve({"Firefox", "", ""}, false, list);
  EXPECT_EQ(r.id, "org.mozilla.firefox.desktop");
  EXPECT_EQ(r.path, "/usr/share/applications/firefox.desktop");
  r = Resolve({"Gimp", "", ""}, false, list);
  EXPECT_TRUE(r.missing);
  // An id given for Linux is used even though the list lacks it, so there is no path.
  r = Resolve({"Gimp", "", "gimp.desktop"}, false, list);
  EXPECT_EQ(r.id, "gimp.desktop");
  EXPECT_TRUE(r.path.empty());
  // An empty list is still an answer: the app is missing and nothing more is asked for.
  r = Resolve({"Gimp", "", ""}, false, std::vector<AppEntry>{});
  EXPECT_FALSE(r.ask);
  EXPECT_TRUE(r.missing);
}

}  // namespace
}  // namespace quillmere::viewer::deckview
