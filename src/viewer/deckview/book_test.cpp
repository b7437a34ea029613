/*
 * Checks Book through real files: the tests write decks, pairing names and a saved choice into a
 * temporary folder, open a Book on it and read back what it makes of them. The cases cover falling
 * back to the default pages, listing and importing phones, resetting, and sync times too large to
 * hold. Opening a second Book on the same folder stands in for a restart.
 */
#include "core/base/path_text.h"
#include "viewer/deckview/book.h"

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::viewer::deckview {
namespace {

namespace fs = std::filesystem;

// Device ids of the accepted shape, 32 lowercase characters; the upper-case and the 31-character
// ids further down are left out of the phone list.
const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

class ViewerBook : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "decks");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // ASSERT_TRUE in a helper returns only from the helper, so a failed write marks the test as
  // failed but the test body runs on.
  void Write(const fs::path& rel, const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(dir_ / rel, text).has_value()); }
  // Builds the smallest layout the tests import: one page with the given id and no keys.
  static std::string Pages(const std::string& id) { return R"({"pages":[{"id":")" + id + R"(","keys":[]}]})"; }
  base::TempDir temp_{"qm-viewer-book"};
  fs::path dir_;
};

TEST_F(ViewerBook, DefaultsUntilAGoodFile) {
  EXPECT_EQ(Book::Open(dir_)->Current().layout->pages.size(), 24u);
  // The JSON parses, but its page has no id, so the file is dropped as a whole: the default pages
  // come back and "from" reads empty, not "x".
  Write("viewer-deck.json", R"({"everywhere":{"pages":[{"name":"no id"}]},"from":"x"})");
  EXPECT_EQ(Book::Open(dir_)->Current().layout->pages.size(), 24u);
  EXPECT_EQ(Book::Open(dir_)->Current().from, "");
  Write("viewer-deck.json", "not json");
  EXPECT_EQ(Book::Open(dir_)->Current().layout->pages.size(), 24u);
  // Wrong shapes in "own" and "opensInDeck" don't spoil a file whose "everywhere" is good.
  Write("viewer-deck.json", R"({"v":1,"own":[5],"opensInDeck":"x","everywhere":)" + Pages("mine") + R"(,"from":"Pixel"})");
  auto b = Book::Open(dir_)->Current();
  ASSERT_EQ(b.layout->pages.size(), 1u);
  EXPECT_EQ(b.from, "Pixel");
}

TEST_F(ViewerBook, PhonesImportAndReset) {
  Write("pairing.json", R"({"devices":[{"id":")" + kA + R"(","name":"Pixel"},{"id":")" + kB + R"(","name":""}]})");
  Write(base::PathFromText("decks/" + kA + ".json"), R"({"device":")" + kA + R"(","syncedAt":"2026-01-02T03:04:05.5+01:00","book":{"uses":"own","own":null,"everywhere":)" + Pages("a") + "}}");
  Write(base::PathFromText("decks/" + kB + ".json"), R"({"device":")" + kB + R"(","name":"Tab\u0007let\nX","syncedAt":1.9e12,"everywhere":)" + Pages("b") + "}");
  // This phone uses its own layout, which has no pages. It is neither listed nor importable,
  // although "everywhere" has a page; kA's null "own" does fall back to "everywhere".
  Write(base::PathFromText("decks/" + kC + ".json"), R"({"device":")" + kC + R"(","book":{"uses":"own","own":{"pages":[]},"everywhere":)" + Pages("c") + "}}");
  Write("decks/upper.json", R"({"device":")" + std::string(32, 'A') + R"(","everywhere":)" + Pages("u") + "}");
  Write("decks/short.json", R"({"device":")" + std::string(31, 'a') + R"(","everywhere":)" + Pages("s") + "}");
  Write("decks/noname.json", R"({"device":"dddddddddddddddddddddddddddddddd","syncedAt":"junk","everywhere":)" + Pages("d") + "}");
  auto book = Book::Open(dir_);
  auto phones = book->Phones();
  ASSERT_EQ(phones.size(), 3u);
  // Newest sync comes first: 1.9e12 read as Unix milliseconds falls in 2030, ahead of January
  // 2026, and the unreadable "junk" time comes last.
  EXPECT_EQ(phones[0].name, "Tablet X");  // a phone's own name, on one safe line
  EXPECT_EQ(phones[1].name, "Pixel");
  EXPECT_EQ(phones[2].name, "Phone");
  EXPECT_EQ(phones[1].pages, 1);

  EXPECT_EQ(book->Import(kC).error().message(), "that phone's Control Deck isn't on this computer");
  EXPECT_FALSE(fs::exists(dir_ / "viewer-deck.json"));
  // Held across the import to show that a layout already handed out keeps its 24 pages while
  // Current() moves on to a new one.
  auto before = book->Current().layout;
  ASSERT_EQ(book->Import(kA).value(), "Pixel");
  EXPECT_EQ(before->pages.size(), 24u);
  EXPECT_EQ(book->Current().layout->pages[0].id, "a");
  auto file = base::ReadFile(dir_ / "viewer-deck.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, R"({"v":7,"everywhere":{"pages":[{"id":"a","keys":[]}]},"own":{},"opensInDeck":[],"from":"Pixel"})");
  EXPECT_EQ(Book::Open(dir_)->Current().from, "Pixel");
  ASSERT_TRUE(book->Reset().has_value());
  // The second Reset has nothing left to undo and must still succeed.
  ASSERT_TRUE(book->Reset().has_value());
  EXPECT_EQ(book->Current().layout->pages.size(), 24u);
  EXPECT_EQ(book->Current().from, "");
}

TEST_F(ViewerBook, ASyncTimeNoClockHoldsReadsAsNever) {
  // 9.3e15 fits an int64 as milliseconds, but times 1000 it is 9.3e18, past the limit of about
  // 9.22e18. The phone must still be listed, with the zero time.
  for (const char* synced : {"1e300", "-1e300", "9.3e15"}) {
    Write(base::PathFromText("decks/" + kA + ".json"), std::string(R"({"device":")") + kA + R"(","syncedAt":)" + synced +
                                       R"(,"everywhere":)" + Pages("a") + "}");
    auto phones = Book::Open(dir_)->Phones();
    ASSERT_EQ(phones.size(), 1u) << synced;
    EXPECT_EQ(phones[0].synced, base::Time{}) << synced;
  }
}

}  // namespace
}  // namespace quillmere::viewer::deckview
