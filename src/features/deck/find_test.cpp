/*
 * Checks page lookup, key lookup and the choice of layout against small layouts built from JSON
 * text. The two table tests hold either the found item or the refusal in one expected string, so a
 * case also fails when a search that should be refused succeeds. Each test ends with a step
 * outside its table: a long page list, and a book without an own layout.
 */
#include "features/deck/find.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

Layout Make(const char* pages) { return LayoutFrom(base::ParseJson(std::string(R"({"pages":)") + pages + "}").value()); }

TEST(DeckFind, Pages) {
  // An exact id beats a name: “music” is the id of Songs, while “Music” fits no id and finds m2 by
  // its name.
  Layout l = Make(R"([{"id":"dev","name":"Dev"},{"id":"ai","name":"AI"},{"id":"music","name":"Songs"},{"id":"m2","name":"Music"},
                      {"id":"t1","name":"Tools"},{"id":"t2","name":"tools"}])");
  struct Case {
    const char* ref;
    const char* id;  // or the message
  } cases[] = {
      {"dev", "dev"},   {"  dev ", "dev"}, {"DEV", "dev"}, {"ai", "ai"}, {"music", "music"}, {"Music", "m2"},
      {"tools", "more than one page is called “tools”: name it by its id (t1, t2)"},
      {"  ", "give the page: its id or its name (list_deck_pages lists them)"},
      {" nope ", "there's no page “nope” on that layout. Its pages: Dev (dev), AI (ai), Songs (music), Music (m2), "
                 "Tools (t1), tools (t2)"},
  };
  for (const auto& c : cases) {
    auto r = FindPage(l, c.ref);
    EXPECT_EQ(r ? r->page->id : r.error().message(), c.id) << c.ref;
  }
  // With p0 to p49 and no match, the refusal names forty pages, so p39 is the last one listed.
  Layout big;
  for (int i = 0; i < 50; ++i) big.pages.push_back({"p" + std::to_string(i), "P", {}, {}, {}, {}});
  auto r = FindPage(big, "zz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("P (p39)"), std::string::npos);
  EXPECT_EQ(r.error().message().find("P (p40)"), std::string::npos);
}

TEST(DeckFind, Keys) {
  // Key x is labelled b3, which is also an id on the other page: the first case expects the id to
  // win even with page a given. Key p has no label and is found by its combo.
  Layout l = Make(R"([{"id":"a","name":"Main","keys":[{"id":"b1","label":"Build"},{"id":"b2","label":"build"},{"id":"x","label":"b3"}]},
                      {"id":"b","name":"Other","keys":[{"id":"b3","label":"Build"},{"id":"p","action":{"t":"cmd","cmd":{"key":35,"flags":1179648}}}]}])");
  struct Case {
    int page;  // -1: none
    const char* ref;
    const char* want;  // "id@page" or the message
  } cases[] = {
      {0, "b3", "b3@b"},
      {-1, "ctrl+shift+p", "p@b"},
      {0, "build", "more than one key is called “build”: name it by its id (b1 on Main, b2 on Main)"},
      {-1, "BUILD", "more than one key is called “BUILD”: name it by its id (b1 on Main, b2 on Main, b3 on Other)"},
      {1, "build", "b3@b"},
      {0, "zip", "there's no key “zip” on Main (get_deck_page lists its keys, their names and ids)"},
      {-1, " zip ", "there's no key with the id or name “zip” (give its page, or its id from get_deck_page)"},
      {-1, "", "give the key: its id or its name (get_deck_page lists them)"},
  };
  for (const auto& c : cases) {
    auto r = FindKey(l, c.page < 0 ? nullptr : &l.pages[c.page], c.ref, nullptr);
    EXPECT_EQ(r ? KeyId(r->page->keys[r->i]) + "@" + r->page->id : r.error().message(), c.want) << c.ref;
  }
  Book book;
  book.everywhere = l;
  EXPECT_EQ(LayoutOf(book, "own"), nullptr);
  // Expects the address of the book's own member, so edits through the result reach the book.
  EXPECT_EQ(LayoutOf(book, "x"), &book.everywhere);
}

}  // namespace
}  // namespace quillmere::deck
