/*
 * Checks which layout messages are accepted, which are refused and with what words, and that an
 * accepted book can be cloned and written back with nothing lost. Text goes through Msg to become
 * a Message; two tests hand that to Accept, the last reads its fields directly. Expected JSON is
 * compared as whole strings, so member order matters as well as content.
 */
#include "features/deck/book.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

// A failed parse is recorded but doesn't stop the test, and the empty Message keeps the caller
// from dereferencing nothing.
Message Msg(const std::string& text) {
  auto m = ParseMessage(text);
  EXPECT_TRUE(m.has_value());
  return m ? *m : Message{};
}

// The odd member and the mixed-type profile reappear character for character in the expected JSON
// of KeysAndProfilesSurviveExactly, so a change here must be made there too.
constexpr const char* kLayout = R"({"pages":[{"id":"p","name":"P","keys":[{"id":"k","odd":{"x":[1,2.5]},"size":"2x1"}],"profile":[1,"a"]}]})";

TEST(DeckBook, Acceptance) {
  struct Case {
    std::string message;
    std::string error;  // empty: accepted
    std::string uses;
    // Whether the accepted book still holds an own layout: the rows expect it to be gone unless
    // uses is own and a layout came with it.
    bool own;
  } cases[] = {
      {std::string(R"({"v":2,"everywhere":)") + kLayout + "}", "a DECK_LAYOUT this host can't read (v 2)", "", false},
      {R"({"v":1,"everywhere":null})", "a DECK_LAYOUT this host can't read (v 1)", "", false},
      {R"({"everywhere":{}})", "a DECK_LAYOUT this host can't read (v 0)", "", false},
      {std::string(R"({"v":1,"uses":"own","own":null,"everywhere":)") + kLayout + "}", "", "everywhere", false},
      {std::string(R"({"v":1,"uses":"everywhere","own":)") + kLayout + R"(,"everywhere":)" + kLayout + "}", "",
       "everywhere", false},
      {std::string(R"({"v":1,"uses":"mine","own":)") + kLayout + R"(,"everywhere":)" + kLayout + "}", "", "everywhere",
       false},
      {std::string(R"({"v":1,"uses":"own","own":)") + kLayout + R"(,"everywhere":)" + kLayout + "}", "", "own", true},
  };
  for (const auto& c : cases) {
    auto b = Accept(Msg(c.message));
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value()) << c.message;
      EXPECT_EQ(b.error().message(), c.error);
      // A refused message has no book for the checks below to read.
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.message;
    EXPECT_EQ(b->uses, c.uses) << c.message;
    EXPECT_EQ(b->own.has_value(), c.own) << c.message;
  }
  EXPECT_FALSE(ParseMessage("[1]").has_value());
  EXPECT_FALSE(ParseMessage("{").has_value());
}

TEST(DeckBook, KeysAndProfilesSurviveExactly) {
  auto b = Accept(Msg(std::string(R"({"v":1,"rev":9007199254740993,"format":7,"everywhere":)") + kLayout + "}"));
  ASSERT_TRUE(b.has_value());
  Book c = Clone(*b);
  EXPECT_EQ(c.rev, 9007199254740993);  // beyond a double's exact range
  const std::string json = base::WriteJson(BookJson(c));
  EXPECT_EQ(json,
            R"({"rev":9007199254740993,"format":7,"uses":"everywhere","everywhere":{"pages":[{"id":"p","name":"P",)"
            R"("keys":[{"id":"k","odd":{"x":[1,2.5]},"size":"2x1"}],"profile":[1,"a"]}]}})");
  // b must still read k after this, which would fail if Clone shared the key's JSON.
  c.everywhere.pages[0].keys[0]["id"] = "changed";
  EXPECT_EQ(KeyId(b->everywhere.pages[0].keys[0]), "k");
  // An id that is a number reads as an empty string.
  EXPECT_EQ(KeyId(Json{{"id", 5}}), "");
}

TEST(DeckBook, PaletteAndResult) {
  Message m = Msg(R"({"v":1,"everywhere":{"pages":[]},"result":{"edit":"e3-00ff","applied":2,"skipped":[{"op":1,"reason":"no"}]},)"
                  R"("palette":{"icons":["STAR"],"agents":[{"tool":"codex","name":"Codex","commands":[{"id":"stop","label":"Stop"}]}]}})");
  ASSERT_TRUE(m.result);
  EXPECT_EQ(m.result->edit, "e3-00ff");
  ASSERT_EQ(m.result->skipped.size(), 1u);
  EXPECT_EQ(m.result->skipped[0].reason, "no");
  ASSERT_TRUE(m.palette);
  EXPECT_EQ(m.palette->agents[0].commands[0].label, "Stop");
  // The message gave no colors or templates, and they are written as null, not as empty arrays.
  EXPECT_EQ(base::WriteJson(PaletteJson(*m.palette)),
            R"({"icons":["STAR"],"colors":null,"templates":null,"agents":[{"tool":"codex","name":"Codex","commands":[{"id":"stop","label":"Stop","hint":"","description":""}]}]})");
}

}  // namespace
}  // namespace quillmere::deck
