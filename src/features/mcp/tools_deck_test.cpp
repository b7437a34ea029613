/*
 * Runs the deck tools through an Assistant over a FakeHost, so decoding, planning and the
 * delivery's answer are tested together. The fixture has one phone and no deck: a test gives it
 * one with h_.Layout and steers the deliveries with edit_delivery or hold_edits. Many checks
 * compare whole sentences, since those are what the assistant reads. The last test goes through
 * Server with JSON-RPC messages, to show that changes waiting for the phone keep no worker busy.
 */
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/format.h"
#include "features/mcp/fake_tool_host.h"
#include "features/mcp/answered_testing.h"
#include "features/mcp/tools.h"

namespace quillmere::mcp {
namespace {

// Used for both the phone and its layouts, so that the deck belongs to the phone the tools find.
const std::string kPixel = "aaaaaaaa111111110000000000000000";

// With a single phone in the host, the calls can leave phone out of their arguments.
class DeckToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.devices = {Phone(kPixel, "Pixel", 10)};
    AddTools(assistant_, h_, {.stats_gap = {}});
    assistant_.Started();
  }
  Result Call(const std::string& tool, const std::string& args) { return Called(assistant_, "test", tool, args); }
  // Keeps what stands before the first blank line. Without one, find gives npos and substr returns
  // the whole text, so a plain sentence comes back unchanged.
  static std::string Text(const Result& r) { return r.Words().substr(0, r.Words().find("\n\n")); }

  // Declared before assistant_, and so destroyed after it: the tools in the assistant hold
  // references to this host.
  FakeHost h_;
  Assistant assistant_;
};

TEST_F(DeckToolsTest, ReadingAskForADeckAndALayoutThatIsThere) {
  // No layout has been given yet, so the call ends in Open before any page is read.
  EXPECT_TRUE(Call("list_deck_pages", "{}").Words().starts_with("Quillmere doesn't have Pixel's Control Deck yet"));
  h_.Layout(kPixel);
  const Result pages = Call("list_deck_pages", "{}");
  EXPECT_EQ(Text(pages), "Pixel's Everywhere layout has 2 pages: Home, Two.");
  EXPECT_EQ(pages.structured->at("pending"), 0);
  EXPECT_EQ(pages.structured->at("layout"), "everywhere");
  EXPECT_EQ(Call("list_deck_pages", R"({"layout":"this_computer"})").Words(),
            "Pixel uses the Everywhere layout on this computer: it has no layout of its own here yet (changing one "
            "with layout this_computer makes it)");
  EXPECT_EQ(Call("list_deck_pages", R"({"layout":"mine"})").Words(),
            "layout “mine” isn't one: everywhere or this_computer");
  const Result page = Call("get_deck_page", R"({"page":"home"})");
  EXPECT_EQ(Text(page), "“Home” has 1 key.");
  EXPECT_EQ(page.structured->at("page")["keys"].size(), 1u);
}

TEST_F(DeckToolsTest, ChangesAreQueuedDeliveredAndShownAsTheyWillBe) {
  h_.Layout(kPixel);
  // This layout doesn't exist yet. A change may name it where a read would be refused.
  const Result made = Call("create_deck_page", R"({"layout":"this_computer","name":"Build"})");
  ASSERT_FALSE(made.is_error) << made.Words();
  EXPECT_EQ(made.structured->at("layout"), "this_computer");
  // With edit_delivery not set, the fake reports queued, which the tool words as a phone that
  // isn't linked.
  EXPECT_EQ(made.structured->at("delivery"), "queued");
  EXPECT_TRUE(Text(made).ends_with("Pixel isn't linked right now: it gets this the next time it links."));
  EXPECT_EQ(made.structured->at("page")["name"], "Build");
  ASSERT_EQ(h_.edits.size(), 1u);

  h_.edit_delivery = "applied";
  const Result key = Call("add_deck_key", R"({"page":"Home","label":"Paste","action":{"type":"keys","keys":"cmd+v"}})");
  ASSERT_FALSE(key.is_error) << key.Words();
  EXPECT_TRUE(Text(key).ends_with("Pixel shows it now.")) << Text(key);
  EXPECT_TRUE(key.structured->contains("key"));
  EXPECT_TRUE(key.structured->at("page")["keys"].is_number());  // a key was named: the page's keys are counted

  // The queued edits are in the view the next call sees, and counted.
  const Result pages = Call("list_deck_pages", R"({"layout":"this_computer"})");
  // Both edits are counted, though the second was reported applied: the fake's delivery state
  // takes nothing off the queue.
  EXPECT_EQ(pages.structured->at("pending"), 2);
  EXPECT_NE(Text(pages).find("(2 change(s) still on their way to the phone.)"), std::string::npos);

  EXPECT_EQ(Call("move_deck_page", R"({"page":"Two"})").Words(), "give the position to move it to (1 is the first)");
  const Result gone = Call("delete_deck_page", R"({"page":"Two"})");
  ASSERT_FALSE(gone.is_error) << gone.Words();
  EXPECT_FALSE(gone.structured->contains("page"));
  EXPECT_EQ(Call("update_deck_key", R"({"key":"Copy","label":7})").Words(), "“label” should be text, not number");
  // The page made, the key added and the page deleted. The move without a position and the label
  // of the wrong type were refused before AddEdit.
  EXPECT_EQ(h_.edits.size(), 3u);
}

TEST_F(DeckToolsTest, OptionsBySection) {
  // One template with two keys and one agent tool with one command: the counts checked below come
  // from these.
  h_.Layout(kPixel, "",
            R"({"icons":["star"],"colors":["amber"],"templates":[{"name":"Media","detail":"d","page":{"id":"t","keys":[{"id":"a"},{"id":"b"}]}}],)"
            R"("agents":[{"tool":"claude-code","name":"Claude Code","commands":[{"id":"c","label":"Compact","hint":"h","description":"d"}]}]})");
  const Result actions = Call("list_deck_options", R"({"section":"computer_actions"})");
  std::vector<std::string> keys;
  for (auto it = actions.structured->begin(); it != actions.structured->end(); ++it) keys.push_back(it.key());
  // phone comes with every section, and nothing of the sections that weren't asked for comes
  // along.
  EXPECT_EQ(keys, (std::vector<std::string>{"computer_actions", "media", "phone"}));
  // Adding the bool counts one for each action marked here. Both lists are summed because an
  // action is in only one of them.
  int here = 0;
  for (const auto& a : actions.structured->at("computer_actions")) here += a["here"].get<bool>();
  for (const auto& a : actions.structured->at("media")) here += a["here"].get<bool>();
  EXPECT_EQ(here, 33);
  EXPECT_EQ(actions.structured->at("media").size(), 8u);
  // The index counts only the actions that aren't media, in the order of deck::ComputerActions, so
  // an action added ahead of lock_screen moves it.
  EXPECT_EQ(actions.structured->at("computer_actions")[6]["name"], "lock_screen");
  EXPECT_EQ(actions.structured->at("computer_actions")[6]["here"], false);

  const Result all = Call("list_deck_options", "{}");
  EXPECT_EQ(all.structured->at("agent_tools")[0]["commands"], 1);
  EXPECT_EQ(all.structured->at("templates")[0]["keys"], 2);
  EXPECT_EQ(all.structured->at("keys")["names"].size(), 81u);
  EXPECT_EQ(Text(all), "What Pixel's Control Deck keys can be made of.");
  EXPECT_EQ(Call("list_deck_options", R"({"section":"agent_commands"})").structured->at("agent_tools")[0]["commands"][0]["id"],
            "c");
  EXPECT_EQ(Call("list_deck_options", R"({"section":"ICONS"})").Words(),
            "section “ICONS” isn't one: all, icons, colors, templates, computer_actions, keys, press_styles or "
            "agent_commands");
}

TEST_F(DeckToolsTest, AnEmptyPaletteSaysItComesWithTheNextLink) {
  // Given no palette, so icons is written as an empty array and not left out.
  h_.Layout(kPixel);
  const Result r = Call("list_deck_options", R"({"section":"icons"})");
  EXPECT_EQ(r.structured->dump(), R"({"icons":[],"phone":"Pixel"})");
  EXPECT_TRUE(Text(r).ends_with("(The phone hasn't sent its icons, colours and templates yet: they come with its next link.)"));
}

// A phone that answers no change: the calls wait for it without a thread,
// the server goes on answering, and each call (a batch in its order) is
// answered when its wait ends.
TEST_F(DeckToolsTest, ChangesThePhoneHasNotAnsweredHoldNoThread) {
  h_.Layout(kPixel);
  // The fake now holds each delivery unanswered until AnswerHeld.
  h_.hold_edits = true;
  const Server server = NewServer("1", assistant_.AsCaller());
  std::mutex mu;
  std::vector<std::string> answers;
  const Server::Done keep = [&](std::optional<std::string> a) {
    // An answer may come on another thread, so writing takes the lock, and answered copies the
    // list under the same lock.
    std::lock_guard lock(mu);
    answers.push_back(a.value_or("none"));
  };
  const auto answered = [&] {
    std::lock_guard lock(mu);
    return answers;
  };
  const auto call = [](int id, const std::string& name) {
    return base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"create_deck_page",)"
                         R"("arguments":{"name":"%s"}}})",
                         id, name);
  };
  auto session = std::make_shared<Server::Session>();
  server.Handle(call(1, "One"), session, keep);
  server.Handle(call(2, "Two"), session, keep);
  // The batch pairs a change that has to wait with a ping that doesn't, and its one array can go
  // out only when both are ready.
  server.Handle("[" + call(3, "Three") + R"(,{"jsonrpc":"2.0","id":4,"method":"ping"}])", session, keep);
  // Three deliveries held while no worker is busy shows that the waiting is done by kept
  // callbacks. It is polled because the workers take up the calls in their own time.
  ASSERT_TRUE(base::Eventually([&] { return h_.Held() == 3 && assistant_.Working() == 0; }));
  EXPECT_TRUE(answered().empty());
  // A new message is answered while the three changes still wait.
  EXPECT_EQ(Handled(server, R"({"jsonrpc":"2.0","id":5,"method":"ping"})", *session),
            R"({"jsonrpc":"2.0","id":5,"result":{}})");

  h_.AnswerHeld("sent");
  auto all = answered();
  // Four requests give three answers, since the batch's two share one array.
  ASSERT_EQ(all.size(), 3u);
  // The workers met the phone in any order: the batch's answer is the array.
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a[0] == '[' && b[0] != '['; });
  // After the sort the batch is first and the two single calls follow in either order, so these
  // checks name no id.
  EXPECT_NE(all[1].find("Sent to Pixel."), std::string::npos) << all[1];
  EXPECT_NE(all[2].find("Sent to Pixel."), std::string::npos) << all[2];
  const auto batch = base::Json::parse(all[0]);
  ASSERT_EQ(batch.size(), 2u) << all[0];
  EXPECT_EQ(batch[0]["result"]["structuredContent"]["delivery"], "sent");
  // The ping was ready long before the change, yet it stays second, as it was asked.
  EXPECT_EQ(batch[1]["id"], 4);
}

}  // namespace
}  // namespace quillmere::mcp
