#include "features/deck/planner.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

Json J(const std::string& s) { return base::ParseJson(s).value(); }

Book MakeBook(const std::string& pages, const std::string& uses = "everywhere") {
  return BookFrom(J(R"({"rev":3,"uses":")" + uses + R"(","everywhere":{"pages":)" + pages + "}}"));
}

const char* kPages =
    R"([{"id":"dev","name":"Dev","keys":[{"id":"k1","label":"Build","action":{"t":"cmd","cmd":{"key":11}}},{"id":"k2","label":"Run","action":{"t":"cmd","cmd":{"key":15}}}]},)"
    R"({"id":"ai","name":"AI","keys":[]},{"id":"p3","name":"Three"},{"id":"p4","name":"Four"},{"id":"p5","name":"Five"}])";

class DeckPlanner : public ::testing::Test {
 protected:
  DeckPlanner() {
    Json tpl = J(R"({"id":"t","name":"T","columns":3,"keys":[]})");
    for (int i = 0; i < 12; ++i) tpl["keys"].push_back(Json{{"id", "t" + std::to_string(i)}, {"action", {{"t", "cmd"}, {"cmd", {{"key", i}}}}}});
    palette_.templates.push_back({"Dev", "Editors", PageFrom(tpl)});
  }
  Work Begin(const Book& book, const std::string& layout = "") {
    auto w = Work::Begin(book, palette_, layout, nullptr, "linux");
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  static std::string Keys(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"action":{"type":"keys","keys":"a"}})";
    return s + "]";
  }
  Palette palette_;
};

TEST_F(DeckPlanner, BeginAndCreatePage) {
  Work w = Begin(MakeBook(kPages), "this_computer");
  EXPECT_EQ(w.LayoutName(), "this_computer");
  auto p = w.CreatePage(J(R"({"name":"  Music  "})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->ops.size(), 2u);
  EXPECT_EQ(base::WriteJson(p->ops[0]), R"({"op":"makeOwn"})");
  EXPECT_EQ(p->ops[1]["layout"], "own");
  EXPECT_EQ(p->summary,
            "This computer now has a Control Deck layout of its own on the phone, copied from Everywhere. Added the page “Music” with 0 keys");
  EXPECT_EQ(w.CurrentLayout().pages.back().name, "Music");
  EXPECT_EQ(p->page, w.CurrentLayout().pages.back().id);

  Book own = MakeBook(kPages, "own");
  own.own = own.everywhere;
  EXPECT_EQ(Begin(own).LayoutName(), "this_computer");
  EXPECT_EQ(Work::Begin(own, palette_, "Everywhere", nullptr, "").error().message(),
            "layout “Everywhere” isn't one: everywhere or this_computer");
}

TEST_F(DeckPlanner, CreatePageRefusals) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"template":"Dev"})", "a new page needs a name"},
      {R"({"name":"1234567890123456789012345"})", "“1234567890123456789012345” is 25 characters: a page's name fits 24"},
      {R"({"name":"  "})", "a page's name can't be empty"},
      {R"({"name":"X","template":"dev","keys":)" + Keys(53) + "}", "a page holds at most 64 keys (this one would have 65)"},
      {R"({"name":"X","template":"DEV","keys":)" + Keys(52) + "}", "Added the page “X” with 64 keys"},
      {R"({"name":"X","template":"Web"})", "“Web” isn't a template the phone has: Dev"},
      {R"({"name":"X","keys":[{"action":{"type":"text"}}]})", "key 1: a text action needs text: what to type"},
      {R"({"name":"X","show_when":{}})", "show_when needs apps or a tool (or null for one of your own pages)"},
      {R"({"name":"X","show_when":{"tool":"gemini"}})", "Added the page “X” with 0 keys"},
      {R"({"name":"X","show_when":{"tool":"Gemini"}})",
       "“Gemini” isn't an AI tool Quillmere knows: claude-code, codex, gemini, aider, opencode, cursor-agent, amp, goose, copilot, qwen, crush, droid"},
      {R"({"name":"X","show_when":{"tool":"codex","apps":["a"]}})", "show_when is apps or a tool, not both"},
      {R"({"name":"X","show_when":{"apps":["1","2","3","4","5","6","7","8","9"]}})", "show_when names at most 8 apps"},
      {R"({"name":"X","columns":9})", "a grid is 2 to 8 columns (not 9)"},
      {R"({"name":"X","show_when":null,"columns":null})", "Added the page “X” with 0 keys"},
  };
  for (const auto& c : cases) {
    Work w = Begin(MakeBook(kPages));
    auto p = w.CreatePage(J(c.input));
    EXPECT_EQ(p ? p->summary : p.error().message(), c.want) << c.input;
  }
  Work w = Begin(MakeBook(kPages));
  auto p = w.CreatePage(J(R"({"name":"X","template":"Dev","columns_wide":5,"position":0,"show_when":{"tool":"codex"}})"));
  ASSERT_TRUE(p);
  const Page& made = w.CurrentLayout().pages[0];
  EXPECT_EQ(made.name, "X");
  EXPECT_EQ(made.columns, 3);
  EXPECT_EQ(made.columns_wide, 5);
  EXPECT_NE(KeyId(made.keys[0]), "t0");
  EXPECT_EQ(base::WriteJson(*made.profile), R"({"tool":"codex"})");
  EXPECT_EQ(p->ops[0]["index"], 0);
}

TEST_F(DeckPlanner, Pages) {
  Work w = Begin(MakeBook(kPages));
  EXPECT_EQ(w.UpdatePage("p3", J(R"({"columns":null})"))->summary, "Page “Three”: its grid changed");
  EXPECT_EQ(w.UpdatePage("p3", J(R"({"show_when":null})"))->summary, "Page “Three”: it's one of your own pages again");
  EXPECT_EQ(w.UpdatePage("p3", J(R"({"name":"Drei","show_when":{"tool":"codex"}})"))->summary,
            "Page “Drei”: renamed “Three” to “Drei”; it comes up with codex");
  EXPECT_EQ(w.UpdatePage("p3", J("{}")).error().message(), "nothing to change: give a name, show_when, columns or columns_wide");
  EXPECT_TRUE(w.UpdatePage("zz", J("{}")).error().message().starts_with("there's no page “zz”"));
  EXPECT_EQ(w.MovePage("dev", 9)->summary, "Moved the page “Dev” to place 5");
  EXPECT_EQ(w.MovePage("dev", 0).error().message(), "position starts at 1");
  EXPECT_EQ(w.DeletePage("dev")->summary, "Deleted the page “Dev” and its 2 keys");
  EXPECT_EQ(w.CurrentLayout().pages.size(), 4u);

  Work one = Begin(MakeBook(R"([{"id":"a","name":"Only","keys":[{"id":"k","action":{"t":"cmd","cmd":{"key":1}}}]}])"));
  EXPECT_EQ(one.DeletePage("a").error().message(), "“Only” is the layout's only page: a layout keeps at least one");
}

TEST_F(DeckPlanner, Keys) {
  Work w = Begin(MakeBook(kPages));
  auto added = w.AddKey("AI", std::nullopt, J(R"({"label":"Go","action":{"type":"keys","keys":"cmd+g"}})"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->summary, "Added the key “Go” to AI");
  EXPECT_EQ(added->page, "ai");
  EXPECT_FALSE(added->ops[0].contains("index"));
  EXPECT_EQ(w.AddKey("AI", 0, J(R"({"action":{"type":"text"}})")).error().message(), "a text action needs text: what to type");
  EXPECT_EQ(w.AddKey("AI", 0, J(R"({"action":{"type":"text","text":"x"}})")).error().message(), "position starts at 1");

  EXPECT_EQ(w.UpdateKey("", "k1", J("{}")).error().message(), "nothing to change: give a label, action, icon, color, press or size");
  EXPECT_EQ(w.UpdateKey("", "k1", J(R"({"hold_ms":300})")).error().message(), "hold_ms goes with press “hold”");
  EXPECT_EQ(w.UpdateKey("dev", "build", J(R"({"label":"Make"})"))->summary, "Changed the key “Make” on Dev");
  EXPECT_EQ(w.DeleteKey(" ", "k1").error().message(), "give the page: its id or its name (list_deck_pages lists them)");
  EXPECT_EQ(w.MoveKey("", "run", "", 1)->summary, "Moved the key “Run” on Dev");
  EXPECT_EQ(KeyId(w.CurrentLayout().pages[0].keys[0]), "k2");
  EXPECT_EQ(w.MoveKey("", "k2", "ai", 1)->summary, "Moved the key “Run” from Dev to AI");
  EXPECT_EQ(w.DeleteKey("", "Make")->summary, "Deleted the key “Make” from Dev");
  ASSERT_TRUE(w.CurrentLayout().pages[0].keys.empty());

  // Full pages: adding and moving in are refused, moving within is not.
  std::string keys;
  for (int i = 0; i < 64; ++i) keys += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) + R"(","action":{"t":"cmd","cmd":{"key":1}}})";
  Work full = Begin(MakeBook(R"([{"id":"f","name":"Full","keys":[)" + keys + R"(]},{"id":"o","name":"Other","keys":[{"id":"x","label":"X"}]}])"));
  EXPECT_EQ(full.AddKey("f", std::nullopt, J(R"({"action":{"type":"text"}})")).error().message(),
            "“Full” has 64 keys already: a page holds at most 64");
  EXPECT_EQ(full.MoveKey("", "x", "f", 1).error().message(), "“Full” has 64 keys already: a page holds at most 64");
  EXPECT_TRUE(full.MoveKey("", "f3", "", 1).has_value());
}

}  // namespace
}  // namespace quillmere::deck
