#include "viewer/app/deck_session.h"

#include "viewer/app/app_testing.h"
#include "viewer/app/picture_session.h"

namespace quillmere::viewer::app::testing {
namespace {

class DeckTest : public AppTest {
 protected:
  FakeLink* Open(size_t nth = 1) {
    app_->Command(R"({"t":"deck.open","id":")" + kHostA + R"("})");
    return WaitLink(nth);
  }
  void Hello(FakeLink* link, std::string caps) {
    link->Online();
    link->Record(protocol::kHello, R"({"name":"Studio","os":"linux","caps":[)" + caps + "]}");
  }
  base::Json LastDeck(FakePage& page) {
    auto all = page.Json("deck");
    return all.empty() ? base::Json() : all.back()["deck"];
  }
  // The page's writer has its own thread: whether the hello's publish (the
  // first with its "os") reached the page in time, and with it everything
  // published before.
  bool HelloPublished(FakePage& page) {
    return base::Eventually([&] {
      const base::Json deck = LastDeck(page);  // null until the first publish is on the page
      return deck.is_object() && deck.value("os", "") == "linux";
    });
  }
};

TEST_F(DeckTest, AnOlderHostWithoutDecksGetsTheProblemAndItsLinkStopped) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  FakeLink* link = Open();
  Hello(link, R"("keyRepeat")");
  EXPECT_TRUE(base::Eventually([&] { return link->Stopped(); }));
  EXPECT_FALSE(link->polite);  // no goodbye to a picture it never had
  // The page's writer has its own thread: the publish that names the problem comes in its time.
  ASSERT_TRUE(base::Eventually([&] { return LastDeck(*page).contains("problem"); }));
  const auto deck = LastDeck(*page);
  EXPECT_EQ(deck["phase"], "online");
  EXPECT_EQ(deck["problem"], "Studio needs a newer Quillmere for Control Deck beside the picture. Update it there, then try again.");
  for (const auto& s : link->Taken()) EXPECT_NE(s.kind, protocol::kClientInfo);
}

TEST_F(DeckTest, TheDeckIntroducesItselfAndAsksForTheAppsOnce) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  for (bool sessions : {true, false}) {
    FakeLink* link = Open(sessions ? 1 : 2);
    Hello(link, sessions ? R"("deck","agentSessions")" : R"("deck")");
    auto sent = link->Taken();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, protocol::kClientInfo);
    const auto info = *base::ParseJson(sent[0].payload);
    EXPECT_EQ(info["role"], "deck");
    EXPECT_EQ(Sorted(info["settings"]), Sorted({{"video", false}}));
    EXPECT_EQ(info["agents"], 1);
    EXPECT_EQ(info.contains("agentSessions"), sessions);
    EXPECT_EQ(sent[1], (Sent{protocol::kListInstalled, ""}));
    link->Record(protocol::kHello, R"({"name":"Studio","caps":["deck"]})");
    EXPECT_EQ(link->Taken().size(), 1u);  // the introduction again, not the app list
    // A finished link makes the next open a new session.
    link->State("ended");
  }
}

TEST_F(DeckTest, OpeningTheRunningDeckAgainOnlyRepublishes) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  FakeLink* link = Open();
  Hello(link, R"("deck")");
  const size_t decks = page->Json("deck").size();
  Open();
  EXPECT_TRUE(base::Eventually([&] { return page->Json("deck").size() > decks; }));
  EXPECT_EQ(links_.Count(), 1u);
  EXPECT_FALSE(link->Stopped());
}

TEST_F(DeckTest, PageCommandsReleaseAndUnknownPages) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  FakeLink* link = Open();
  Hello(link, R"("deck")");
  link->Taken();
  // Counting starts once the hello's publish is on the page.
  ASSERT_TRUE(HelloPublished(*page));
  const auto before = LastDeck(*page)["view"]["page"];
  const size_t decks = page->Json("deck").size();
  app_->Command(R"({"t":"deck.page","page":"no-such-page"})");
  EXPECT_TRUE(base::Eventually([&] { return page->Json("deck").size() == decks + 1; }));
  EXPECT_EQ(LastDeck(*page)["view"]["page"], before);
  app_->Command(R"({"t":"deck.release"})");
  EXPECT_EQ(link->Taken(), (std::vector<Sent>{{protocol::kReleaseAll, ""}}));
  // Records that don't parse change nothing and publish nothing: once the pin that follows them is on the page,
  // the pin's is the one publish after them.
  const size_t now = page->Json("deck").size();
  for (uint8_t k : {protocol::kInstalledApps, protocol::kAgentContext, protocol::kAgentSessions})
    link->Record(k, "{broken");
  app_->Command(R"({"t":"deck.pin","on":true})");
  EXPECT_TRUE(base::Eventually([&] {
    const base::Json view = LastDeck(*page)["view"];
    return view.is_object() && view.value("pinned", false);
  }));
  EXPECT_EQ(page->Json("deck").size(), now + 1);
}

// The id of the shown key with this title.
std::string KeyTitled(const base::Json& deck, const std::string& title) {
  for (const auto& k : deck["view"]["keys"])
    if (k.value("title", "") == title) return k["id"];
  return {};
}

TEST_F(DeckTest, PressesSendOnlyWhileOnline) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  FakeLink* link = Open();
  Hello(link, R"("deck")");
  link->Taken();
  ASSERT_TRUE(HelloPublished(*page));
  const std::string undo = KeyTitled(LastDeck(*page), "Undo");
  ASSERT_FALSE(undo.empty());
  const std::string press = R"({"t":"deck.press","keyId":")" + undo + R"(","how":"fire"})";
  app_->Command(press);
  EXPECT_FALSE(link->Taken().empty());
  link->State("relinking");
  app_->Command(press);
  EXPECT_TRUE(link->Taken().empty());
}

TEST_F(DeckTest, ImportingADeckThatIsNotHereIsAWarning) {
  Start();
  auto page = Attach();
  app_->Command(R"({"t":"deck.import","device":"nobody"})");
  const auto note = page->Wait("deckNote");
  EXPECT_EQ(note["warn"], true);
  EXPECT_EQ(note["text"].get<std::string>().rfind("Couldn't import: ", 0), 0u);
}

TEST_F(DeckTest, LeavingThePageStopsBothSessions) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  FakeLink* deck = Open();
  app_->Command(R"({"t":"connect","id":")" + kHostA + R"("})");
  FakeLink* picture = WaitLink(2);
  app_->Detach(page->conn);
  EXPECT_TRUE(base::Eventually([&] { return deck->Stopped() && picture->Stopped(); }));
  EXPECT_TRUE(picture->polite);
  EXPECT_FALSE(app_->Current());
  EXPECT_FALSE(app_->CurrentDeck());
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
