/*
 * Runs the deck sync against a real host on a loopback port, with scripted phones that link, send
 * layouts and read back the records the host sends. The fixture plugs the feature into the host
 * and passes the store's file writes through a gate, so a test can stall one device's save and
 * count writes. Delivery callbacks become futures, which lets a test see both what was told and
 * when. Layouts are handled on the host's side, so tests wait for a sync link or a record before
 * they look at the store.
 */
#include "core/base/path_text.h"
#include "features/deck/feature.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::deck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// A host with the deck sync plugged in.
class DeckFeatureTest : public ::testing::Test, protected host::DataFolder {
 protected:
  // The feature is added before the host listens, so no phone can link without it. The fixture
  // keeps its own reference to the feature, for calling it directly and for deciding when it goes.
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-deck-feature"));
    host::Config cfg;
    cfg.name = "Studio PC";
    screen_ = std::make_shared<host::screen::FakeScreen>();
    host_ = host::Host::NewOn(*store_, screen_, cfg);
    feature_ = std::make_shared<deck::Feature>(
        deck::Store::Open(dir_ / "decks", [this](const fs::path& path, std::string_view data) { return Write(path, data); }),
        std::shared_ptr<notices::Queue>(notices::Queue::Open(dir_)));
    host_->AddFeature(feature_);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  // The host goes before the fixture's members are destroyed, while the feature and the gate its
  // saves pass through still exist. A test that already dropped the host loses nothing: resetting
  // an empty pointer does nothing.
  void TearDown() override {
    host_.reset();
  }

  // A paired phone linked as a deck, its welcome status read.
  std::unique_ptr<host::Phone> Deck(uint8_t seed) {
    // Null when the pairing fails, so callers assert on the phone first. A link the host refuses
    // still gives a phone here; the refusal is read from its status record.
    auto phone = host::PairedPhone(*store_, host_->ListeningPort(), seed);
    if (!phone) return nullptr;
    phone->LinkAsDeck("Deck " + std::to_string(seed));
    return phone;
  }
  // The device id of the phone paired with this seed: the seed as two hex digits, sixteen times
  // over, so seed 3 gives "03" repeated to 32 characters.
  static std::string DeviceOf(uint8_t seed) {
    std::string id;
    for (int i = 0; i < 16; ++i) id += base::Sprintf("%02x", seed);
    return id;
  }
  // The smallest useful layout: one page with one key. Tests tell layouts apart by the revision
  // sent with them, not by their content.
  static Json Everywhere() {
    return base::ParseJson(R"({"pages":[{"id":"main","name":"Main","keys":[{"id":"esc","label":"Esc","action":{"t":"cmd","cmd":{"key":53}}}]}]})")
        .value();
  }
  // What the feature tells of a delivery, when it does.
  std::future<deck::Feature::Delivery> DeliverEdit(const std::string& device, const deck::Edit& edit) {
    // The promise is shared because std::function needs a callable it can copy and a promise can
    // only be moved. A second call of the callback would make set_value throw, so a delivery told
    // twice does not pass unnoticed.
    auto told = std::make_shared<std::promise<deck::Feature::Delivery>>();
    feature_->DeliverEdit(device, edit, [told](deck::Feature::Delivery d) { told->set_value(std::move(d)); });
    return told->get_future();
  }
  std::future<base::Result<deck::Feature::NoticeDelivery>> DeliverNotice(const std::string& device,
                                                                          const notices::Notice& notice) {
    auto told = std::make_shared<std::promise<base::Result<deck::Feature::NoticeDelivery>>>();
    feature_->DeliverNotice(device, notice, [told](auto d) { told->set_value(std::move(d)); });
    return told->get_future();
  }
  template <class F>
  static bool Until(F f) {
    return base::Eventually(f);
  }

  // The decks' writer, which holds the writes of one device's file until let go.
  base::Status Write(const fs::path& path, std::string_view data) {
    {
      // The count goes up as a write starts, before any hold, so a stalled write is already
      // counted. Waiting on the gate gives up the mutex, which lets the test thread call Holding,
      // WritesOf and LetGo meanwhile.
      std::unique_lock lock(gate_mu_);
      ++writes_[base::PathText(path.stem())];
      if (path.stem() == base::PathFromText(held_)) {
        holding_ = true;
        gate_.notify_all();
        // Only a failed test waits this long.
        gate_.wait_for(lock, 60s, [&] { return held_.empty(); });
        holding_ = false;
      }
    }
    // The disk write runs outside the lock and only after the hold ends, so a held file keeps its
    // earlier content, or stays absent if it was never written.
    return base::WriteFileAtomic(path, data);
  }
  // Call this before sending the layout whose save should stall; a write that has passed the check
  // is not caught any more. One device is held at a time.
  void Hold(const std::string& device) {
    std::lock_guard lock(gate_mu_);
    held_ = device;
  }
  // True once a write is stuck at the gate, which proves the save has begun; false if none arrives
  // within ten seconds.
  bool Holding() {
    std::unique_lock lock(gate_mu_);
    return gate_.wait_for(lock, 10s, [&] { return holding_; });
  }
  void LetGo() {
    std::lock_guard lock(gate_mu_);
    held_.clear();
    gate_.notify_all();
  }
  int WritesOf(const std::string& device) {
    std::lock_guard lock(gate_mu_);
    return writes_[device];
  }
  // The revision in the device's file on disk, as opposed to the one the store holds in memory; -1
  // when the file is missing or is not JSON.
  int64_t SavedRev(const std::string& device) {
    auto text = base::ReadFile(dir_ / "decks" / base::PathFromText(device + ".json"));
    if (!text) return -1;
    auto j = base::ParseJson(*text);
    return j ? (*j)["book"]["rev"].get<int64_t>() : -1;
  }

  // Before the feature, whose last saves go through the writer.
  std::mutex gate_mu_;
  std::condition_variable gate_;
  // The file stem, which is the device id, whose writes wait; empty when nothing is held.
  std::string held_;
  bool holding_ = false;
  // Writes started, by file stem; a device never written reads as 0.
  std::map<std::string, int> writes_;
  std::shared_ptr<host::screen::FakeScreen> screen_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<deck::Feature> feature_;
};

TEST_F(DeckFeatureTest, ADeckLinksSyncsTakesEditsAndPressesKeys) {
  auto phone = Deck(3);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->NextOf(protocol::kStatus));
  const std::string device = DeviceOf(3);
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Passed through a
  // double anywhere on the way it would come back as 9007199254740992, and the checks on the
  // revision and on the edit's "base" would fail.
  phone->SendDeck(9007199254740993, Everywhere());
  // The sync link exists only after a layout was accepted, so the view can be read right after
  // this. The file comes later, from the work queue, and so has its own wait below.
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, false) != nullptr; }));
  auto view = feature_->store().ViewOf(device);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->book.rev, 9007199254740993);
  EXPECT_TRUE(Until([&] { return fs::exists(dir_ / "decks" / base::PathFromText(device + ".json")); }));
  EXPECT_EQ(feature_->SyncLink(device, true), nullptr);  // it shows no notices

  // An edit queued and delivered: the phone gets it with sorted keys and answers it.
  auto edit = feature_->store().AddEdit(
      device, "Added a key", {base::ParseJson(R"({"op":"putKey","page":"main","key":{"id":"k2","label":"<b>"}})").value()});
  ASSERT_TRUE(edit.has_value());
  auto delivery = DeliverEdit(device, *edit);
  auto sent = phone->NextOf(protocol::kDeckEdit);
  ASSERT_TRUE(sent);
  EXPECT_EQ(base::AsText(sent->payload()),
            base::Sprintf(R"({"base":9007199254740993,"by":"assistant","id":"%s","ops":[{"key":{"id":"k2","label":"\u003cb\u003e"},)"
                          R"("op":"putKey","page":"main"}],"summary":"Added a key"})",
                          edit->id));
  // The answer travels with the phone's next layout. Its only operation was skipped, yet the state
  // is "applied": that word means the phone answered, and the skipped list says what was left out.
  phone->SendDeck(9007199254740994, Everywhere(),
                  Json{{"edit", edit->id}, {"applied", 0}, {"skipped", {{{"op", 0}, {"reason", "no room"}}}}});
  auto d = delivery.get();
  EXPECT_EQ(d.state, "applied");
  ASSERT_EQ(d.skipped.size(), 1u);
  EXPECT_EQ(d.skipped[0].reason, "no room");
  EXPECT_TRUE(feature_->store().Pending(device).empty());

  // The deck's key stroke reaches the screen's input.
  phone->PressKey(0, true);
  phone->PressKey(0, false);
  auto strokes = [&] {
    std::vector<std::string> keys;
    for (const std::string& in : screen_->Inputs()) {
      if (in.starts_with("key ") || in.starts_with("letter ")) keys.push_back(in);
    }
    return keys;
  };
  ASSERT_TRUE(Until([&] { return strokes().size() >= 2; }));
  auto keys = strokes();
  EXPECT_TRUE(keys[0].ends_with(" down")) << keys[0];
  EXPECT_TRUE(keys[1].ends_with(" up")) << keys[1];
  // Without " down" (5 characters) and " up" (3 characters) both strokes must name the same key.
  EXPECT_EQ(keys[0].substr(0, keys[0].size() - 5), keys[1].substr(0, keys[1].size() - 3));
}

TEST_F(DeckFeatureTest, PendingEditsGoOutOnTheFirstLayoutOnly) {
  auto phone = Deck(4);
  ASSERT_TRUE(phone);
  const std::string device = DeviceOf(4);
  phone->SendDeck(1, Everywhere());
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, false) != nullptr; }));
  // Added to the store but not handed to DeliverEdit, so only the next link's first layout can
  // bring it to the phone.
  ASSERT_TRUE(feature_->store().AddEdit(device, "one", {Json{{"op", "makeOwn"}}}).has_value());
  phone.reset();
  // The host notices a dropped phone a little later; without this wait the next delivery could
  // still find the old link and be sent rather than queued.
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, false) == nullptr; }));

  // Nobody linked: the edit waits.
  auto later = feature_->store().AddEdit(device, "two", {});
  // With no sync link the answer comes without waiting for the phone, and the edit stays pending.
  EXPECT_EQ(DeliverEdit(device, *later).get().state, "queued");

  phone = Deck(4);
  ASSERT_TRUE(phone);
  // A new link counts its layouts afresh, so this one releases both edits, in the order they were
  // added.
  phone->SendDeck(2, Everywhere());
  auto first = phone->NextOf(protocol::kDeckEdit);
  auto second = phone->NextOf(protocol::kDeckEdit);
  ASSERT_TRUE(first && second);
  EXPECT_NE(std::string(base::AsText(first->payload())).find("\"summary\":\"one\""), std::string::npos);
  EXPECT_NE(std::string(base::AsText(second->payload())).find("\"summary\":\"two\""), std::string::npos);
  // Neither edit has been answered, so both are still pending; the second layout on the same link
  // must not send them again.
  phone->SendDeck(3, Everywhere());
  EXPECT_FALSE(phone->NextOf(protocol::kDeckEdit, 300ms));

  // An unreadable layout changes nothing.
  phone->Send(protocol::kDeckLayout, R"({"v":2,"everywhere":{}})");
  phone->Send(protocol::kDeckLayout, "not json");
  // Revision 4 arriving after the two bad records shows that they neither closed the link nor
  // stopped later layouts.
  phone->SendDeck(4, Everywhere());
  ASSERT_TRUE(Until([&] { return feature_->store().ViewOf(device)->book.rev == 4; }));
}

TEST_F(DeckFeatureTest, AFifthDeckIsRefusedAndANewerLinkReplacesTheOlder) {
  std::vector<std::unique_ptr<host::Phone>> decks;
  for (uint8_t seed = 1; seed <= 4; ++seed) {
    decks.push_back(Deck(seed));
    ASSERT_TRUE(decks.back());
    // Reading each welcome makes sure the deck has been taken in before the next one links, so the
    // fifth really meets four.
    ASSERT_TRUE(decks.back()->NextOf(protocol::kStatus));
  }
  auto fifth = Deck(5);
  ASSERT_TRUE(fifth);
  auto bye = fifth->NextOf(protocol::kStatus);
  ASSERT_TRUE(bye);
  auto j = base::ParseJson(base::AsText(bye->payload()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["bye"], "Studio PC already has 4 decks");
  // Closed soon after its farewell.
  while (fifth->Next(3s)) {
  }

  // The same device again: accepted, its older deck link closed.
  auto again = Deck(2);
  ASSERT_TRUE(again);
  auto welcome = again->NextOf(protocol::kStatus);
  ASSERT_TRUE(welcome);
  EXPECT_FALSE(base::ParseJson(base::AsText(welcome->payload()))->contains("bye"));
  while (decks[1]->Next(3s)) {
  }
  EXPECT_FALSE(decks[1]->Next(100ms));
}

TEST_F(DeckFeatureTest, ADecksFirstLayoutBringsItsNoticesAndItsAcknowledgementDropsThem) {
  std::vector<std::string> away;
  // Records each notice handed to the away alerts, so the end of the test can check which ones
  // went there and how often.
  feature_->away = [&](const std::string& device, const notices::Notice& n) {
    away.push_back(device + " " + n.title);
    return true;  // a mailbox note was left
  };
  const std::string device = DeviceOf(6);
  const notices::Notice waiting = notices::New("PC", "Tests passed", "all 412");
  auto queued = DeliverNotice(device, waiting).get();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, "queued");  // no link yet: it waits
  EXPECT_TRUE(queued->mailbox);

  auto phone = Deck(6);
  ASSERT_TRUE(phone);
  auto caps = base::ParseJson(phone->hello);
  ASSERT_TRUE(caps);
  for (const char* word : {"deckSync", "notify"}) {
    EXPECT_NE(std::find((*caps)["caps"].begin(), (*caps)["caps"].end(), word), (*caps)["caps"].end()) << word;
  }
  // The last argument says that this phone shows notices; the null before it means that the layout
  // answers no edit.
  phone->SendDeck(1, Everywhere(), nullptr, true);
  auto rec = phone->NextOf(protocol::kNotice);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::AsText(rec->payload()), notices::NoticeRecord(waiting));
  phone->SendDeck(2, Everywhere(), nullptr, true);  // not the first: nothing again
  EXPECT_FALSE(phone->NextOf(protocol::kNotice, 300ms));

  // A live notice reaches the phone; its acknowledgement wakes the delivery.
  const notices::Notice live = notices::New("PC", "Agent waits", "for an answer");
  auto shown = DeliverNotice(device, live);
  rec = phone->NextOf(protocol::kNotice);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::AsText(rec->payload()), notices::NoticeRecord(live));
  // One record acknowledges both notices: the first has no delivery waiting any more and just
  // leaves the queue, the second also ends its delivery.
  phone->Send(protocol::kNoticeAck, base::WriteJson({{"ids", {waiting.id, live.id}}}));
  auto d = shown.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "shown");
  EXPECT_FALSE(d->mailbox);
  // Checked without a wait: the notices leave the queue before their deliveries are told.
  EXPECT_TRUE(feature_->queue()->For(device).empty());

  // Not acknowledged within the wait: sent, and handed to the away alerts; a
  // late acknowledgement only empties the queue.
  feature_->wait = 200ms;
  const notices::Notice unseen = notices::New("PC", "Build failed", "see the log");
  // Nothing reads or acknowledges the record before get() returns, so the 200 ms run out. The
  // record was sent all the same and is read from the phone afterwards.
  auto sent = DeliverNotice(device, unseen).get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, "sent");
  EXPECT_TRUE(sent->mailbox);
  ASSERT_TRUE(phone->NextOf(protocol::kNotice));
  phone->Send(protocol::kNoticeAck, base::WriteJson({{"ids", {unseen.id}}}));
  phone->Send(protocol::kNoticeAck, "not json");
  ASSERT_TRUE(Until([&] { return feature_->queue()->For(device).empty(); }));
  // The acknowledged "Agent waits" is absent, and the late acknowledgement added no second entry
  // for "Build failed".
  EXPECT_EQ(away, (std::vector<std::string>{device + " Tests passed", device + " Build failed"}));
}

// Each delivery is told once: by the phone, by the end of its wait, or, when
// the feature goes first, as it goes; nothing waits for the wait to pass.
TEST_F(DeckFeatureTest, DeliveriesNobodyAnswersAreToldSentAtTheWaitOrWhenTheFeatureGoes) {
  const std::string device = DeviceOf(8);
  auto phone = Deck(8);
  ASSERT_TRUE(phone);
  phone->SendDeck(1, Everywhere(), nullptr, true);
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, true) != nullptr; }));
  feature_->wait = 50ms;
  auto edit = feature_->store().AddEdit(device, "one", {Json{{"op", "makeOwn"}}});
  ASSERT_TRUE(edit.has_value());
  auto unanswered = DeliverEdit(device, *edit);
  ASSERT_TRUE(phone->NextOf(protocol::kDeckEdit));
  EXPECT_EQ(unanswered.get().state, "sent");

  // With an hour to wait, an answer within the five seconds allowed below can only come from the
  // feature's end, not from a timer.
  feature_->wait = 1h;
  auto second = feature_->store().AddEdit(device, "two", {Json{{"op", "makeOwn"}}});
  ASSERT_TRUE(second.has_value());
  auto edit_waits = DeliverEdit(device, *second);
  auto notice_waits = DeliverNotice(device, notices::New("PC", "Waiting", ""));
  ASSERT_TRUE(phone->NextOf(protocol::kDeckEdit));
  ASSERT_TRUE(phone->NextOf(protocol::kNotice));
  EXPECT_EQ(edit_waits.wait_for(0s), std::future_status::timeout);
  // The host lets go of its reference first, so that the reset after it drops the last one and
  // runs the feature's destructor.
  host_.reset();
  feature_.reset();
  ASSERT_EQ(edit_waits.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(edit_waits.get().state, "sent");
  ASSERT_EQ(notice_waits.wait_for(5s), std::future_status::ready);
  auto notice = notice_waits.get();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->state, "sent");
  EXPECT_FALSE(notice->mailbox);
}

TEST_F(DeckFeatureTest, ADeckThatShowsNoNoticesGetsEditsButNoNotices) {
  const std::string device = DeviceOf(7);
  auto phone = Deck(7);
  ASSERT_TRUE(phone);
  phone->SendDeck(1, Everywhere());
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, false) != nullptr; }));
  // The phone is linked and synced, but its layout did not say that it shows notices, so the
  // notice is treated as if no phone were there.
  auto d = DeliverNotice(device, notices::New("PC", "Waiting", "")).get();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "queued");
  EXPECT_FALSE(d->mailbox);  // no away alerts here
  ASSERT_TRUE(feature_->store().AddEdit(device, "one", {Json{{"op", "makeOwn"}}}).has_value());
  phone.reset();
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(device, false) == nullptr; }));

  phone = Deck(7);
  ASSERT_TRUE(phone);
  phone->SendDeck(2, Everywhere());
  ASSERT_TRUE(phone->NextOf(protocol::kDeckEdit));
  EXPECT_FALSE(phone->NextOf(protocol::kNotice, 300ms));
  // The notice is kept, not dropped, for a later link that does show notices.
  EXPECT_EQ(feature_->queue()->For(device).size(), 1u);
}

TEST_F(DeckFeatureTest, TheLiveLinksAreMarkedAsTheSyncLinksTheyAre) {
  // Three cases: a deck that shows notices, one that only syncs, and one that linked but never
  // sent a layout and so is the sync link of nothing.
  auto notices = Deck(1), quiet = Deck(2), silent = Deck(3);
  ASSERT_TRUE(notices && quiet && silent);
  notices->SendDeck(1, Everywhere(), nullptr, true);
  quiet->SendDeck(1, Everywhere());
  ASSERT_TRUE(Until([&] { return feature_->SyncLink(DeviceOf(1), true) && feature_->SyncLink(DeviceOf(2), false); }));
  const auto links = feature_->LiveLinks();
  ASSERT_EQ(links.size(), 3u);
  for (const auto& l : links) {
    const std::string device = l.peer->DeviceId();
    // Each mark is checked twice: against what SyncLink gives for the device, and against what is
    // expected of each phone, so the two agreeing on a wrong answer would still fail.
    EXPECT_EQ(l.sync, feature_->SyncLink(device, false) == l.peer) << device;
    EXPECT_EQ(l.sync_notices, feature_->SyncLink(device, true) == l.peer) << device;
    EXPECT_EQ(l.sync, device != DeviceOf(3)) << device;
    EXPECT_EQ(l.sync_notices, device == DeviceOf(1)) << device;
  }
}

// A phone's deck file stuck in the disk holds up neither its own link, nor
// another phone's layout, nor a reader; the stop waits for the saves, and
// each file then holds its phone's latest layout.
TEST_F(DeckFeatureTest, ASlowSaveHoldsUpNoLinkAndTheStopWritesTheLatestLayouts) {
  const std::string slow = DeviceOf(1), other = DeviceOf(2);
  auto a = Deck(1), b = Deck(2);
  ASSERT_TRUE(a && b);
  Hold(slow);
  a->SendDeck(1, Everywhere());
  // Revision 1 is now stuck in its save, so revisions 2 and 3 are sure to arrive behind it.
  ASSERT_TRUE(Holding());
  a->SendDeck(2, Everywhere());
  a->SendDeck(3, Everywhere(), nullptr, true);
  // The pong shows that the link still handles records while the save of its own layout is stuck.
  a->Send(protocol::kPing, "stuck?");
  ASSERT_TRUE(a->NextOf(protocol::kPong));
  b->SendDeck(7, Everywhere());
  ASSERT_TRUE(Until([&] {
    auto view = feature_->store().ViewOf(slow);
    return feature_->SyncLink(other, false) && feature_->SyncLink(slow, true) && view && view->book.rev == 3;
  }));
  EXPECT_EQ(feature_->store().ViewOf(other)->book.rev, 7);
  // The store already shows revision 3, but the held write has not reached the disk, so there is
  // no file yet.
  EXPECT_EQ(SavedRev(slow), -1);

  host_.reset();
  // The stop waits for the held save, so it runs on another thread while this one opens the gate;
  // called here directly, it would sit until the hold timed out.
  auto stopped = std::async(std::launch::async, [&] { feature_->Stop(); });
  LetGo();
  stopped.get();
  EXPECT_EQ(SavedRev(slow), 3);
  EXPECT_EQ(SavedRev(other), 7);
  EXPECT_EQ(WritesOf(slow), 2);  // the one held, then the latest: rev 2 was never written
  EXPECT_EQ(WritesOf(other), 1);
}

}  // namespace
}  // namespace quillmere::deck
