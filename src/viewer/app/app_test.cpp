/*
 * Drives a real App with page commands and checks both ends: the JSON a fake page is sent and the
 * records, starts and stops a fake link sees. The App answers partly on tasks of its own, so the
 * tests wait for the n-th message of a kind rather than reading once. Attach has already consumed
 * the first "computers" message, which is why later waits for that kind start at 2. Hosts are
 * stored before Start, and the nearby list, presence answers and pairing behaviour are set on the
 * fakes.
 */
#include "viewer/app/app.h"

#include <limits>

#include "core/base/files.h"
#include "viewer/app/app_testing.h"
#include "viewer/app/picture_session.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(AppTest, AttachedPageGetsHelloAndTheComputersWithoutKeys) {
  AddHost(kHostA, "Studio", "");
  AddHost(kHostB, "Lab", "linux", "wss://relay.example/v1/phone/" + std::string(64, 'c'));
  Nearby seen;
  seen.id = kHostA;
  seen.name = "Studio";
  Nearby stranger;
  stranger.id = std::string(32, 'd');
  stranger.name = "Stranger";
  nearby_->hosts = {seen, stranger};
  // This key must equal Lab's relay address letter for letter. The fake presence looks the address
  // up, and an unlisted one reads as unknown, which would leave "online" out instead of false.
  presence_["wss://relay.example/v1/phone/" + std::string(64, 'c')] = false;
  Start();
  auto page = Attach();
  const auto hello = page->Wait("hello");
  EXPECT_EQ(Sorted(hello), Sorted({{"t", "hello"}, {"name", "Desk"}, {"version", "1.108.0"}, {"hostname", "here"}}));
  app_->CheckPresence(base::Context::Background());
  // The first list went out on attach, so the second is awaited, after the presence check has run.
  const auto computers = page->Wait("computers", 2);
  ASSERT_EQ(computers["paired"].size(), 2u);
  for (const auto& p : computers["paired"]) {
    // AddHost stored a key of 64 characters, so an empty one here shows that the App blanks it
    // before telling the page.
    EXPECT_EQ(p["key"], "");
    if (p["id"] == kHostA) {
      EXPECT_EQ(p["os"], "mac");
      EXPECT_EQ(p["nearby"], true);
      EXPECT_FALSE(p.contains("online"));  // no relay address: never asked
    } else {
      EXPECT_EQ(p["os"], "linux");
      EXPECT_EQ(p["nearby"], false);
      EXPECT_EQ(p["online"], false);
    }
  }
  // Studio is both paired and nearby, so it appears once, in the paired list with its nearby flag
  // set. Only the unpaired stranger is left for this list.
  ASSERT_EQ(computers["nearby"].size(), 1u);
  EXPECT_EQ(computers["nearby"][0]["id"], std::string(32, 'd'));
  // The stranger was given no os, and the page is told "mac" for it.
  EXPECT_EQ(computers["nearby"][0]["os"], "mac");
  // The page's text is sorted by key.
  const std::string first = page->Written().front().data;
  EXPECT_EQ(first.substr(0, 9), "{\"hostnam");
}

TEST_F(AppTest, MalformedCommandsAreIgnored) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  const size_t before = page->Written().size();
  // The inputs run from text that is no JSON, through command names cut short or doubled, to known
  // commands whose members have the wrong type. None may make a link.
  for (const char* text : {"", "not json", "[]", "{\"t\":\"co\"}", "{\"t\":\"connectconnect\"}", "{\"t\":\"launch\"}",
                           "{\"t\":\"connect\",\"id\":7}", "{\"t\":\"connect\",\"viewport\":\"big\"}",
                           "{\"t\":\"video\",\"on\":\"yes\"}", "{\"t\":\"deck.turn\",\"by\":1.5}",
                           "{\"t\":\"perf\",\"perf\":{\"fps\":\"many\"}}", "{\"t\":3}"}) {
    app_->Command(text);
    EXPECT_EQ(links_.Count(), 0u) << text;
  }
  // Deeper than any page sends: refused before it is read, and nothing breaks.
  app_->Command(std::string(100000, '[') + std::string(100000, ']'));
  // A message that must not come can't be waited for, so this gives late answers a moment to show
  // up before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(page->Written().size(), before);
}

// A page's numbers past any screen read as the range's ends, fractions cut; wrong types as nothing.
TEST(ReadViewportTest, OutOfRangeAndWrongTypes) {
  // Converting 1e300 straight to int64_t is undefined in C++, so the reader has to clamp before it
  // converts. 96.7 is cut to 96, not rounded to 97.
  const auto v = ReadViewport(*base::ParseJson(R"({"w":1e300,"h":-1e300,"dpi":96.7,"scale":"x"})"));
  EXPECT_EQ(v.w, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v.h, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.dpi, 96);
  EXPECT_EQ(v.scale, 0);
}

TEST_F(AppTest, ConnectIntroducesThePictureClientAndDisconnectStopsPolitely) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  app_->Command(R"({"t":"connect","id":"nobody","viewport":{"w":1280,"h":800,"dpi":96,"scale":1}})");
  // An unknown id is answered with a fresh list of computers instead of a link.
  page->Wait("computers", 2);
  EXPECT_EQ(links_.Count(), 0u);

  app_->Command(R"({"t":"connect","id":")" + kHostA + R"(","viewport":{"w":2560,"h":1600,"dpi":192,"scale":2}})");
  FakeLink* link = WaitLink(1);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->started);
  auto session = page->Wait("session");
  EXPECT_EQ(session["session"]["phase"], "");
  EXPECT_EQ(session["session"]["os"], "mac");
  link->Online("relay");
  const auto sent = link->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, protocol::kClientInfo);
  const auto info = *base::ParseJson(sent[0].payload);
  EXPECT_EQ(info["decoders"], base::Json::array({"avc"}));
  EXPECT_EQ(info["maxPixels"], 8294400);
  // The page's scale of 2 is not part of this object. It travels under settings, as checked below,
  // so the viewport holds exactly three members.
  EXPECT_EQ(Sorted(info["viewport"]), Sorted({{"dpi", 192}, {"h", 1600}, {"w", 2560}}));
  EXPECT_EQ(info["client"], "linux");
  EXPECT_EQ(info["settings"]["path"], "relay");
  EXPECT_EQ(info["settings"]["scale"], 2);
  EXPECT_FALSE(info.contains("hostId"));  // no pairing.json of its own

  app_->Command(R"({"t":"disconnect"})");
  EXPECT_TRUE(link->Stopped());
  EXPECT_TRUE(link->polite);
  // The session ends for the page as an explicit null, so it can tell "no session" from a message
  // without news.
  const auto ended = page->Wait("session", 3);
  EXPECT_TRUE(ended["session"].is_null());
}

TEST_F(AppTest, ANewPageReplacesTheOldAndTakesOverTheSession) {
  AddHost(kHostA, "Studio");
  Start();
  auto first = Attach();
  app_->Command(R"({"t":"connect","id":")" + kHostA + R"("})");
  WaitLink(1)->Online();
  auto second = Attach();
  // The old page's socket closes on its own time, so closing is polled for. Once it has closed,
  // the "replaced" message must already be among what was written.
  EXPECT_TRUE(base::Eventually([&] { return first->Closed(); }));
  EXPECT_EQ(first->Json("replaced").size(), 1u);
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(first->io->close_code, 1000);
  second->Wait("hello");
  EXPECT_EQ(second->Wait("session")["session"]["phase"], "online");
  // The old page's leaving changes nothing.
  app_->Detach(first->conn);
  EXPECT_FALSE(WaitLink(1)->Stopped());
  // The second page is still attached, so the idle time stays zero however late the first one
  // detaches.
  EXPECT_EQ(app_->Idle(), base::Duration::zero());
  // The current page's leaving ends the session and starts the idle count.
  app_->Detach(second->conn);
  EXPECT_TRUE(base::Eventually([&] { return WaitLink(1)->Stopped(); }));
  EXPECT_GT(app_->Idle(), base::Duration::zero());
}

TEST_F(AppTest, PairingByNearbyIdAndByAddress) {
  Start();
  auto page = Attach();
  app_->Command(R"({"t":"pair","id":")" + kHostA + R"(","code":"ABCD1234"})");
  // The nearby list is still empty, so an id alone gives no address to pair with, and the page
  // gets a sentence instead of a pairing attempt.
  EXPECT_EQ(Sorted(page->Wait("paired")),
            Sorted({{"t", "paired"}, {"ok", false}, {"error", "That computer isn't nearby any more."}}));

  Nearby seen;
  seen.id = kHostB;
  seen.name = "Lab";
  seen.os = "linux";
  seen.cpace = true;
  seen.addresses = {"192.0.2.9"};
  nearby_->hosts = {seen};
  app_->Command(R"({"t":"pair","input":"192.0.2.9","code":"WXYZ9876"})");
  const auto ok = page->Wait("paired", 2);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["id"], kHostB);
  // Pairing runs on another thread than the test, so its recorded calls are read under its lock.
  std::lock_guard lock(pairing_.mu);
  ASSERT_EQ(pairing_.calls.size(), 1u);
  const auto& call = pairing_.calls[0];
  EXPECT_EQ(call.code, "WXYZ9876");
  EXPECT_EQ(call.target.id, kHostB);
  EXPECT_EQ(call.target.name, "Lab");
  EXPECT_TRUE(call.target.cpace);
  EXPECT_EQ(call.identity["pairOnly"], true);
}

TEST_F(AppTest, ASecondPairingCancelsTheFirst) {
  Start();
  auto page = Attach();
  pairing_.hang = true;
  app_->Command(R"({"t":"pair","input":"192.0.2.1","code":"ABCD1234"})");
  // The first call must have been recorded before hang is cleared. Cleared earlier, the first
  // pairing could run through and nothing would be left to cancel.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(pairing_.mu);
    return pairing_.calls.size() == 1;
  }));
  {
    std::lock_guard lock(pairing_.mu);
    pairing_.hang = false;
  }
  app_->Command(R"({"t":"pair","input":"192.0.2.2","code":"ABCD1234"})");
  const auto a = page->Wait("paired", 1), b = page->Wait("paired", 2);
  // The two results may arrive in either order, so the test checks that they differ, not which
  // came first.
  EXPECT_NE(a["ok"], b["ok"]);  // the first failed, the second paired
  EXPECT_EQ(page->Json("paired").size(), 2u);
  // An empty input is the parser's sentence.
  app_->Command(R"({"t":"pair","input":""})");
  EXPECT_EQ(page->Wait("paired", 3)["error"], "Paste the pairing link, or type the computer's address.");
}

TEST_F(AppTest, ForgetRemovesTheHostButLeavesItsSessionRunning) {
  AddHost(kHostA, "Studio");
  Start();
  auto page = Attach();
  app_->Command(R"({"t":"connect","id":")" + kHostA + R"("})");
  FakeLink* link = WaitLink(1);
  app_->Command(R"({"t":"forget","id":")" + kHostA + R"("})");
  EXPECT_TRUE(page->Wait("computers", 2)["paired"].empty());
  EXPECT_FALSE(link->Stopped());
  EXPECT_FALSE(app_->store().Host(kHostA));
}

TEST_F(AppTest, IdentityCarriesThisComputersOwnHostIdOnlyWhenWellFormed) {
  Start();
  struct Case {
    std::string file;
    bool has;
  } cases[] = {
      {R"({"hostId":")" + std::string(32, 'f') + R"("})", true},
      {R"({"hostId":")" + std::string(32, 'F') + R"("})", false},
      {R"({"hostId":")" + std::string(31, 'f') + R"("})", false},
      {"not json", false},
  };
  // The file is rewritten while the same App runs, so Identity has to read it anew on each call.
  // Thirty-two lower-case letters pass; upper case, 31 letters or text that is no JSON leave
  // hostId out without failing.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing.json", c.file));
    EXPECT_EQ(app_->Identity().contains("hostId"), c.has) << c.file;
  }
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
