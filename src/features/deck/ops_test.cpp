/*
 * Runs operations against a small two-page book and compares the result as a compact string of
 * page and key ids. The table covers single operations with their skip reasons; the later tests
 * look at what the shape can't show, such as labels and page fields, and at sequences where one
 * operation builds on the one before.
 */
#include "features/deck/ops.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

// Only the pages differ between tests; the book starts on Everywhere with no own layout, which the
// “own” cases in the table depend on.
Book Make(const std::string& pages) {
  return BookFrom(base::ParseJson(R"({"rev":1,"uses":"everywhere","everywhere":{"pages":)" + pages + "}}").value());
}

// "a:k1,k2;b:k3" -> the layout's pages and key ids.
std::string Shape(const Layout& l) {
  std::string s;
  for (const Page& p : l.pages) {
    if (!s.empty()) s += ";";
    s += p.id + ":";
    for (size_t i = 0; i < p.keys.size(); ++i) s += (i ? "," : "") + KeyId(p.keys[i]);
  }
  return s;
}

// k4 sits alone on page b, so moving it away shows that an emptied page stays, as “b:”.
constexpr const char* kPages =
    R"([{"id":"a","keys":[{"id":"k1"},{"id":"k2"},{"id":"k3"}]},{"id":"b","keys":[{"id":"k4","label":"old"}]}])";

TEST(DeckOps, Table) {
  // An empty shape goes with a refusal, where the whole book is compared instead.
  struct Case {
    const char* op;
    const char* reason;  // "" when applied
    const char* shape;   // the everywhere layout after
  } cases[] = {
      {R"({"op":"putKey","page":"a","key":{"id":"k4","label":"new"}})", "", "a:k1,k2,k3;b:k4"},
      {R"({"op":"putKey","key":{"id":"k3"},"index":0})", "", "a:k3,k1,k2;b:k4"},
      {R"({"op":"putKey","key":{"id":"k1"},"index":99})", "", "a:k2,k3,k1;b:k4"},
      {R"({"op":"putKey","page":"b","key":{"id":"n"}})", "", "a:k1,k2,k3;b:k4,n"},
      {R"({"op":"putKey","page":"a","key":{"id":"n"},"index":1.9})", "", "a:k1,n,k2,k3;b:k4"},
      {R"({"op":"putKey","page":"a","key":{"id":"n"},"index":"0"})", "", "a:k1,k2,k3,n;b:k4"},
      {R"({"op":"putKey","page":"z","key":{"id":"n"}})", "page not found", ""},
      {R"({"op":"putKey","page":"a","key":{"label":"x"}})", "unreadable", ""},
      {R"({"op":"putKey","page":"a","key":{"id":5}})", "unreadable", ""},
      {R"({"op":"addPage","page":{"id":"c"},"index":0})", "", "c:;a:k1,k2,k3;b:k4"},
      {R"({"op":"addPage","page":{"id":"c"}})", "", "a:k1,k2,k3;b:k4;c:"},
      {R"({"op":"addPage","page":{"id":"a"}})", "page id taken", ""},
      {R"({"op":"addPage","page":{"name":"x"}})", "unreadable", ""},
      {R"({"op":"moveKey","key":"k4","page":"a"})", "", "a:k4,k1,k2,k3;b:"},
      {R"({"op":"moveKey","key":"k1","page":"a","index":5})", "", "a:k2,k3,k1;b:k4"},
      {R"({"op":"moveKey","key":"k1","page":"z"})", "page not found", ""},
      {R"({"op":"moveKey","key":"zz","page":"a"})", "not found", ""},
      {R"({"op":"movePage","page":"b"})", "", "b:k4;a:k1,k2,k3"},
      {R"({"op":"movePage","page":"a","index":7})", "", "b:k4;a:k1,k2,k3"},
      {R"({"op":"movePage","page":"z"})", "not found", ""},
      {R"({"op":"removeKey","key":"k2"})", "", "a:k1,k3;b:k4"},
      {R"({"op":"removeKey","key":"zz"})", "not found", ""},
      {R"({"op":"removePage","page":"a"})", "", "b:k4"},
      {R"({"op":"removePage","page":"z"})", "not found", ""},
      {R"({"op":"setPage","page":"z","name":"x"})", "not found", ""},
      {R"({"op":"frob"})", "unreadable", ""},
      {R"({"op":"frob","layout":"own"})", "not found", ""},
      {R"({"op":"putKey","layout":"own","page":"a","key":{"id":"n"}})", "not found", ""},
  };
  for (const auto& c : cases) {
    // A fresh book for each case keeps the cases independent of their order.
    Book book = Make(kPages);
    // Taken as text of the whole book, so a skipped operation that touched “uses” or the revision
    // would show too, not just a change of pages.
    const std::string before = base::WriteJson(BookJson(book));
    Applied a = Apply(book, base::ParseJson(c.op).value());
    EXPECT_EQ(a.reason, c.reason) << c.op;
    // Ties the two results together: ok is true exactly when no reason is expected.
    EXPECT_EQ(a.ok, std::string(c.reason).empty()) << c.op;
    if (a.ok) {
      EXPECT_EQ(Shape(book.everywhere), c.shape) << c.op;
    } else {
      EXPECT_EQ(base::WriteJson(BookJson(book)), before) << c.op;
    }
  }
}

TEST(DeckOps, ReplacedKeyAndPageFields) {
  Book book = Make(kPages);
  ASSERT_TRUE(Apply(book, base::ParseJson(R"({"op":"putKey","page":"a","key":{"id":"k4","label":"new"}})").value()).ok);
  // The operation named page a, but k4 is replaced where it was, as the first key of page b.
  EXPECT_EQ(book.everywhere.pages[1].keys[0]["label"], "new");

  book = Make(R"([{"id":"a","columns":3,"columnsWide":5,"name":"A"}])");
  // Covers the three ways a field can be treated at once: null clears columns, 4.0 becomes the
  // whole number 4, and the absent name stays “A”.
  ASSERT_TRUE(Apply(book, base::ParseJson(R"({"op":"setPage","page":"a","columns":null,"columnsWide":4.0,"profile":{"tool":"codex"}})").value()).ok);
  EXPECT_FALSE(book.everywhere.pages[0].columns);
  EXPECT_EQ(book.everywhere.pages[0].columns_wide, 4);
  EXPECT_EQ(book.everywhere.pages[0].name, "A");
  EXPECT_EQ(base::WriteJson(*book.everywhere.pages[0].profile), R"({"tool":"codex"})");
  // Now the profile is cleared by null and the name set, while columnsWide is absent and has to
  // keep the 4 from the step before.
  ASSERT_TRUE(Apply(book, base::ParseJson(R"({"op":"setPage","page":"a","profile":null,"name":"B"})").value()).ok);
  EXPECT_FALSE(book.everywhere.pages[0].profile);
  EXPECT_EQ(book.everywhere.pages[0].columns_wide, 4);
  EXPECT_EQ(book.everywhere.pages[0].name, "B");

  // The book has the single page a here, so its removal is refused.
  Applied one = Apply(book, base::ParseJson(R"({"op":"removePage","page":"a"})").value());
  EXPECT_EQ(one.reason, "a layout keeps one page");
}

TEST(DeckOps, MakeOwn) {
  Book book = Make(kPages);
  ASSERT_TRUE(Apply(book, Json{{"op", "makeOwn"}}).ok);
  EXPECT_EQ(book.uses, "own");
  ASSERT_TRUE(book.own);
  EXPECT_EQ(Shape(*book.own), Shape(book.everywhere));
  // Editing the copy must leave Everywhere alone, which the two shapes below confirm: k1 is gone
  // from one and still in the other.
  ASSERT_TRUE(Apply(book, base::ParseJson(R"({"op":"removeKey","layout":"own","key":"k1"})").value()).ok);
  EXPECT_EQ(Shape(*book.own), "a:k2,k3;b:k4");
  EXPECT_EQ(Shape(book.everywhere), "a:k1,k2,k3;b:k4");
  // Already owning: nothing changes, "uses" included.
  book.uses = "everywhere";
  ASSERT_TRUE(Apply(book, Json{{"op", "makeOwn"}}).ok);
  EXPECT_EQ(book.uses, "everywhere");
  EXPECT_EQ(Shape(*book.own), "a:k2,k3;b:k4");
}

TEST(DeckOps, AddPageOperation) {
  // The 4 is the columns value; the empty profile and wide columns don't appear in the written
  // page.
  Page p{"n", "New", {}, std::nullopt, 4, std::nullopt};
  EXPECT_EQ(base::WriteJson(AddPage("own", p, -1)),
            R"({"op":"addPage","layout":"own","page":{"id":"n","name":"New","keys":null,"columns":4}})");
  // An index of 0 or more is written, while the -1 above leaves the member out.
  EXPECT_EQ(AddPage("everywhere", p, 2)["index"], 2);
}

}  // namespace
}  // namespace quillmere::deck
