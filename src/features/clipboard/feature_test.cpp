// The clipboard both ways and pasting into the front app, end to end: a
// phone linked to a host whose clipboard is the in-memory one.

#include "features/clipboard/feature.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/gate_testing.h"
#include "core/base/log_capture.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/memory_clipboard.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Eventually;

// Catches the host the features see.
class Grab : public host::Feature {
 public:
  // Keeps a plain pointer to a host it does not own, so grab_->host_ may be used only while the
  // fixture's host_ lives.
  void Joined(host::FeatureHost& host) override { host_ = &host; }
  bool Received(const std::shared_ptr<host::Peer>&, uint8_t, std::span<const uint8_t>) override { return false; }
  host::FeatureHost* host_ = nullptr;
};

// Short waits that keep the order of the real ones: the paste keys go about 20 ms after the
// clipboard is set, Enter about 50 ms after, and the restore at 300 ms. Restore has to stay well
// above keys plus enter, or the old text would be back before a test could see the pasted one.
constexpr clipboard::Feature::Waits kWaits{.keys = 20ms, .enter = 30ms, .restore = 300ms, .actions = 10ms};

class ClipboardTest : public ::testing::Test, protected host::DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-clip"));
    screen_ = std::make_shared<host::screen::FakeScreen>();
    host::Config cfg;
    cfg.name = "Studio PC";
    cfg.os_version = "12";
    host_ = host::Host::NewOn(*store_, screen_, cfg);
    // Added first, because several tests build a PartsClip from *grab_->host_ before Listen;
    // Joined must have run by then.
    host_->AddFeature(grab_);
  }
  // Kept out of SetUp so that a test can add its features before a phone is able to link.
  void Listen() {
    // Port 0 lets the system pick a free port; the phones then connect to the one read back into
    // port_.
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    port_ = host_->ListeningPort();
  }
  void TearDown() override {
    // The host goes here, while the fixture still holds the screen, the clipboard and the data
    // folder it was built on.
    host_.reset();
  }
  // A paired phone that watches the picture (and so controls the computer).
  std::unique_ptr<host::Phone> Watcher(uint8_t seed, const char* name = "Pixel") {
    // The seed tells the phones apart: tests with two phones use 1 for the watcher and 2 for the
    // other. Any failure gives null, which the callers assert on.
    auto phone = host::PairedPhone(*store_, port_, seed);
    if (!phone) return nullptr;
    phone->Send(protocol::kClientInfo, base::Sprintf(R"({"name":"%s"})", name));
    // The introduction is handled in the background, and text copied before the host streams
    // reaches nobody, so a phone is handed out only once the picture runs.
    if (!Eventually([&] { return host_->Streaming(); })) return nullptr;
    return phone;
  }
  // The keys pressed and the text typed, without the pointer's moves.
  std::vector<std::string> Inputs() {
    // The list covers the whole test and is not emptied between steps, so the tests wait for
    // running totals, such as 6 entries after one paste and 10 after the next.
    std::vector<std::string> keys;
    for (auto& in : screen_->Inputs()) {
      // rfind with position 0 matches only at the start, so just the entries that begin with
      // "move" are left out.
      if (in.rfind("move", 0) != 0) keys.push_back(std::move(in));
    }
    return keys;
  }
  // Only the clipboard is filled in; the other parts stay empty, which is why opening a link is
  // refused in the file centre's test.
  host::Parts Board() {
    host::Parts p;
    p.clipboard = board_;
    return p;
  }

  std::shared_ptr<host::screen::FakeScreen> screen_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<Grab> grab_ = std::make_shared<Grab>();
  std::shared_ptr<host::MemoryClipboard> board_ = std::make_shared<host::MemoryClipboard>();
  int port_ = 0;
};

// Key 29 is held around key 47: down first and up last. Without Enter a paste adds exactly these
// four entries.
const std::vector<std::string> kCtrlV = {"key 29 down", "key 47 down", "key 47 up", "key 29 up"};

TEST_F(ClipboardTest, CopiedTextReachesOnlyTheWatcherAndThePhonesTextComesOnlyFromAControllingLink) {
  clipboard::Start(*host_, Board());
  Listen();
  board_->Copy("before anybody watches");  // nobody to tell, and not kept
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  auto bystander = host::PairedPhone(*store_, port_, 2);  // linked, but never introduced
  ASSERT_TRUE(bystander);

  board_->Copy("hello from the PC");
  // The first clipboard record to arrive is this one, which also shows that the text copied before
  // anybody watched was not sent late.
  auto rec = phone->NextOf(protocol::kClipboard);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::AsText(rec->payload()), "hello from the PC");
  // One byte over the limit. The next record is "after", so the long text was dropped whole rather
  // than cut to fit.
  board_->Copy(std::string(clipboard::Feature::kMaxText + 1, 'x'));  // too long to send
  board_->Copy("after");
  rec = phone->NextOf(protocol::kClipboard);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::AsText(rec->payload()), "after");

  bystander->Send(protocol::kPhoneClipboard, "not yours");
  // The byte 0xff never occurs in UTF-8, so this text is refused for its encoding and not for its
  // length.
  phone->Send(protocol::kPhoneClipboard, std::string("bad \xff", 5));
  phone->Send(protocol::kPhoneClipboard, std::string(clipboard::Feature::kMaxText + 1, 'y'));
  // Exactly kMaxText bytes must still be taken; one more, as in the record just before, is too
  // many.
  const std::string most(clipboard::Feature::kMaxText, 'z');
  phone->Send(protocol::kPhoneClipboard, most);
  // Records of one link are handled in order, so once this text is on the clipboard the phone's
  // two bad ones have already been dealt with.
  ASSERT_TRUE(Eventually([&] { return board_->State().text == most; }));
  EXPECT_EQ(board_->Writes(), 1);  // the others were dropped
  EXPECT_TRUE(board_->State().ours);
  // Nothing arriving can only be shown by waiting, so the wait is kept to 100 ms.
  EXPECT_FALSE(bystander->NextOf(protocol::kClipboard, 100ms));
}

TEST_F(ClipboardTest, PasteSetsTheClipboardPressesCtrlVThenEnterAndPutsTheClipboardBack) {
  // Built by hand instead of through Start, which takes no waits, so that the short kWaits apply.
  auto clip = std::make_shared<clipboard::Feature>(std::make_shared<host::PartsClip>(board_, *grab_->host_), kWaits);
  host_->AddFeature(clip);
  Listen();
  board_->Copy("the user's own");
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  base::LogCapture log;
  // The first byte is the flag, here 1 for Enter afterwards; the text follows. The length is 4
  // because é takes two bytes in UTF-8: flag, h and two for é.
  phone->Send(protocol::kPasteText, std::string("\x01hé", 4));
  // Four entries for the paste keys and two for Enter.
  ASSERT_TRUE(Eventually([&] { return Inputs().size() >= 6; }));
  auto want = kCtrlV;
  want.insert(want.end(), {"key 28 down", "key 28 up"});
  EXPECT_EQ(Inputs(), want);
  // Enter comes about 50 ms after the clipboard was set and the restore only at 300 ms, so the
  // pasted text is still there.
  EXPECT_EQ(board_->State().text, "hé");
  ASSERT_TRUE(Eventually([&] { return board_->State().text == "the user's own"; }));
  bool logged = false;
  for (const auto& l : log.lines()) {
    // The log counts characters, not bytes: "hé" is three bytes but two characters.
    logged = logged || l.find("host: pasted 2 characters (Ctrl+V)") != std::string::npos;
    EXPECT_EQ(l.find("hé"), std::string::npos) << "the text is never logged: " << l;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ClipboardTest, PastesInASeriesPutBackWhatWasThereFirstAndACopyMeanwhileStays) {
  auto clip = std::make_shared<clipboard::Feature>(std::make_shared<host::PartsClip>(board_, *grab_->host_), kWaits);
  host_->AddFeature(clip);
  // Connects the clipboard's copies to the feature by hand, as the feature is not made by Start
  // here; the last check needs the copy to reach the phone.
  board_->Start([&clip](const std::string& text) { clip->Copied(text); });
  Listen();
  board_->Copy("first");
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  // The explicit length matters: the flag is a zero byte, and a string made from the bare literal
  // would end before it and be empty.
  phone->Send(protocol::kPasteText, std::string("\x00one", 4));
  ASSERT_TRUE(Eventually([&] { return board_->State().text == "one"; }));
  // Sent while the first restore is still pending. The clipboard holds "one" by now, so saving it
  // afresh would lose "first"; the series has to keep the text saved at its start.
  phone->Send(protocol::kPasteText, std::string("\x00two", 4));
  ASSERT_TRUE(Eventually([&] { return board_->State().text == "two"; }));
  ASSERT_TRUE(Eventually([&] { return board_->State().text == "first"; }));  // not "one"

  phone->Send(protocol::kPasteText, std::string("\x00three", 6));
  // Three pastes without Enter make 3 x 4 = 12 entries. Waiting for them puts the copy below
  // between the paste keys and the restore.
  ASSERT_TRUE(Eventually([&] { return board_->State().text == "three" && Inputs().size() >= 12; }));
  board_->Copy("copied meanwhile");
  // 400 ms in all, past the 300 ms at which the restore would have replaced the copy.
  std::this_thread::sleep_for(kWaits.restore + 100ms);
  EXPECT_EQ(board_->State().text, "copied meanwhile");
  ASSERT_TRUE(phone->NextOf(protocol::kClipboard));  // the copy went to the phone
}

TEST_F(ClipboardTest, APasteIntoATerminalPressesCtrlShiftVAndOthersAreRefusedOrTyped) {
  // Captured by reference, so the same feature can be switched from terminal to ordinary app in
  // mid-test.
  bool terminal = true;
  auto clip =
      std::make_shared<clipboard::Feature>(board_->AsClip(*grab_->host_), kWaits, [&terminal] { return terminal; });
  host_->AddFeature(clip);
  Listen();
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  auto bystander = host::PairedPhone(*store_, port_, 2);
  ASSERT_TRUE(bystander);
  base::LogCapture log;
  bystander->Send(protocol::kPasteText, std::string("\x01no", 3));
  phone->Send(protocol::kPasteText, std::string("\x00", 1));  // only the flag: an empty paste
  ASSERT_TRUE(Eventually([&] { return Inputs().size() >= 6; }));
  // Three keys, each down and up, and nothing more: the flag was 0, so no Enter follows, and the
  // empty text still gets its paste keys.
  EXPECT_EQ(Inputs(), (std::vector<std::string>{"key 29 down", "key 42 down", "key 47 down", "key 47 up",
                                                "key 42 up", "key 29 up"}));
  EXPECT_EQ(board_->State().text, "");
  bool refused = false, pasted = false;
  for (const auto& l : log.lines()) {
    refused = refused || l.find("doesn't control this computer: its paste was refused") != std::string::npos;
    pasted = pasted || l.find("host: pasted 0 characters (Ctrl+Shift+V, a terminal)") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(pasted);

  // A clipboard that refuses the text: the paste is typed instead.
  terminal = false;
  // With the clipboard refusing, no paste keys may be pressed, since they would paste whatever was
  // there before.
  board_->SetFailing(true);
  phone->Send(protocol::kPasteText, std::string("\x00ok", 3));
  // The 6 entries from the terminal paste plus a press and a release for each of "o" and "k" make
  // 10.
  ASSERT_TRUE(Eventually([&] { return Inputs().size() >= 10; }));
  const auto typed = Inputs();
  EXPECT_EQ(std::vector<std::string>(typed.begin() + 6, typed.end()),
            (std::vector<std::string>{"keysym 0x6f down", "keysym 0x6f up", "keysym 0x6b down", "keysym 0x6b up"}));

  // Paste keys the desktop cannot take: logged, and no Enter after them.
  board_->SetFailing(false);
  // Both calls are needed: Break ends the session in use, and FailOpen, set beforehand, keeps a
  // new one from taking its place.
  screen_->FailOpen(base::Error("no desktop"));
  screen_->LastSession()->Break();
  phone->Send(protocol::kPasteText, std::string("\x01x", 2));
  EXPECT_TRUE(base::Eventually([&] {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), "host: pasting: the desktop isn't answering") != lines.end();
  }));
  // Twice the wait before Enter, so a stray Enter would have shown up; the total must still be the
  // 10 from before.
  std::this_thread::sleep_for(kWaits.enter * 2);
  EXPECT_EQ(Inputs().size(), 10u);
}

// A desktop's clipboard that stops answering: while its gate is closed, every call waits.
class StalledClipboard : public host::ClipboardPart {
 public:
  // Passes around the gate, so starting the feature never stalls; only Set and State wait.
  void Start(std::function<void(const std::string&)> copied) override { board_.Start(std::move(copied)); }
  base::Status Set(std::string_view text) override {
    gate.Pass();
    return board_.Set(text);
  }
  host::ClipState State() override {
    gate.Pass();
    return board_.State();
  }
  // The test's own look at the clipboard, around the gate, so that it neither blocks nor counts
  // among the waiting calls.
  host::ClipState Now() { return board_.State(); }

  base::testing::Gate gate;

 private:
  host::MemoryClipboard board_;
};

// The phone's clipboard and pastes wait for a clipboard that stops
// answering, and no link waits with them: the phone's pings are answered and
// another phone links; once the clipboard answers, the last text is on it.
TEST_F(ClipboardTest, AClipboardThatStopsAnsweringHoldsUpNoLink) {
  auto stalled = std::make_shared<StalledClipboard>();
  host::Parts parts;
  parts.clipboard = stalled;
  clipboard::Start(*host_, parts);
  Listen();
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  stalled->gate.Close();
  for (int i = 0; i < 8; ++i) phone->Send(protocol::kPhoneClipboard, "text " + std::to_string(i));
  phone->Send(protocol::kPasteText, std::string("\x01pasted", 7));
  // Nine records were sent but just one call stands at the gate: the steps run one after another,
  // and the rest are queued behind it.
  ASSERT_TRUE(Eventually([&] { return stalled->gate.Waiting() == 1; }));
  // Sent after the nine records on the same link, so the pong shows that the link has got past all
  // of them.
  phone->Send(protocol::kPing, "12345678");
  EXPECT_TRUE(phone->NextOf(protocol::kPong, 1s));
  EXPECT_TRUE(host::PairedPhone(*store_, port_, 2)) << "another phone links";
  stalled->gate.Open();
  // The paste was queued last, so its text appears only after the lane has moved on from the
  // stalled call.
  EXPECT_TRUE(Eventually([&] { return stalled->Now().text == "pasted"; }));
}

// A feature that only announces words.
class Words : public host::Feature {
 public:
  explicit Words(std::vector<host::Word> w) : w_(std::move(w)) {}
  host::Declared declared() const override { return {.words = w_}; }
  std::vector<std::string> Caps() const override {
    std::vector<std::string> out;
    for (const host::Word& w : w_) out.emplace_back(w.word);
    return out;
  }
  bool Received(const std::shared_ptr<host::Peer>&, uint8_t, std::span<const uint8_t>) override { return false; }

 private:
  std::vector<host::Word> w_;
};

TEST_F(ClipboardTest, HelloListsTheFeaturesWordsInTheirPlaceAmongTheHosts) {
  screen_->Serve<host::screen::Locker>();
  screen_->SetLock(true, false, false);
  // The number beside each word is its place. "midi" at 140 is added last yet must be listed
  // before "deckSync" at 210 and "notify" at 220, so the order of adding does not decide.
  host_->AddFeature(std::make_shared<Words>(std::vector<host::Word>{{"deckSync", 210}, {"notify", 220}}));
  host_->AddFeature(std::make_shared<Words>(std::vector<host::Word>{{"midi", 140}}));
  Listen();
  auto phone = host::PairedPhone(*store_, port_, 1);
  ASSERT_TRUE(phone);
  const auto caps = base::ParseJson(phone->hello).value()["caps"];
  EXPECT_EQ(caps, base::Json::parse(R"(["buttons","release","keyRepeat","takeover","fling","deck",
      "controlWhilePaused","midi","deckSync","notify","unlock"])"));
}

// The links as the host holds them, caught as they come up.
class Links : public host::Feature {
 public:
  bool Received(const std::shared_ptr<host::Peer>&, uint8_t, std::span<const uint8_t>) override { return false; }
  // Called from the host's side while the test reads the list, hence the lock. The stored pointers
  // keep the peers alive until the list is cleared.
  void Linked(const std::shared_ptr<host::Peer>& l) override {
    std::lock_guard lock(mu);
    links.push_back(l);
  }
  // Null until that many links have come up, so a test can poll it.
  std::shared_ptr<host::Peer> At(size_t i) {
    std::lock_guard lock(mu);
    return i < links.size() ? links[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<host::Peer>> links;
};

// The action's answer, once it comes; 255 when none does.
uint8_t SetClipboard(host::DesktopActions& actions, const host::Peer& from, const std::string& text, bool paste) {
  // Shared with the callback, which may still run after the wait below has given up; std::function
  // also needs something it can copy, which a bare promise is not.
  auto told = std::make_shared<std::promise<uint8_t>>();
  auto answer = told->get_future();
  // A promise takes one value only, so an action that answered twice would throw here.
  actions.SetClipboard(from, text, paste, [told](uint8_t result) { told->set_value(result); });
  return answer.wait_for(10s) == std::future_status::ready ? answer.get() : 255;
}

TEST_F(ClipboardTest, TheFileCentresClipboardActionPastesForTheControllingLinkOnly) {
  auto links = std::make_shared<Links>();
  host_->AddFeature(links);
  auto actions = clipboard::Start(*host_, Board());
  Listen();
  auto phone = Watcher(1);
  ASSERT_TRUE(phone);
  auto bystander = host::PairedPhone(*store_, port_, 2);
  ASSERT_TRUE(bystander && Eventually([&] { return links->At(1) != nullptr; }));
  // The watcher was fully up before the bystander paired, so the links are in that order.
  const auto watching = links->At(0), other = links->At(1);

  EXPECT_EQ(SetClipboard(*actions, *other, "from a bystander", true), host::DesktopActions::kNotSet);
  // The refusal comes before the clipboard is touched, not after a write.
  EXPECT_EQ(board_->Writes(), 0);
  EXPECT_EQ(SetClipboard(*actions, *watching, "a link", false), host::DesktopActions::kDone);
  EXPECT_EQ(board_->State().text, "a link");
  EXPECT_TRUE(Inputs().empty());
  EXPECT_EQ(SetClipboard(*actions, *watching, "and paste", true), host::DesktopActions::kDone);
  EXPECT_EQ(Inputs(), kCtrlV);
  // A desktop that stops answering: set, but not pasted.
  base::LogCapture log;
  screen_->FailOpen(base::Error("no desktop"));
  screen_->LastSession()->Break();
  // The text is set before the keys are tried, so a failure there leaves it on the clipboard and
  // the answer tells the two steps apart.
  EXPECT_EQ(SetClipboard(*actions, *watching, "no keys", true), host::DesktopActions::kNotPasted);
  EXPECT_EQ(board_->State().text, "no keys");
  bool said = false;
  for (const auto& l : log.lines()) said = said || l == "files: pasting: the desktop isn't answering";
  EXPECT_TRUE(said);
  board_->SetFailing(true);
  EXPECT_EQ(SetClipboard(*actions, *watching, "refused", true), host::DesktopActions::kNotSet);

  EXPECT_EQ(actions->OpenURL("https://example.com").error().message(), "links can't be opened here");
  std::lock_guard lock(links->mu);
  // The local pointers watching and other go when the test body ends, which is before TearDown
  // resets the host.
  links->links.clear();  // the host waits for its links' objects to go
}

TEST(PartsActions, NotifyAddsTheWordsForOneOrSeveralFilesAndNamesTheFirst) {
  std::vector<std::string> shown;
  host::Parts parts;
  parts.notify = [&](const std::string& title, const std::string& body, const std::string& path) {
    shown.push_back(title + "|" + body + "|" + path);
  };
  // The clipboard may be null here because only Notify is called.
  clipboard::PartsActions actions(parts, nullptr);
  // No paths, so nothing is shown: three calls leave two entries.
  actions.Notify("Photo from Pixel", "a.jpg", {});
  actions.Notify("Photo from Pixel", "a.jpg", {"/d/a.jpg"});
  actions.Notify("2 photos from Pixel", "a.jpg, b.jpg", {"/d/a.jpg", "/d/b.jpg"});
  // One path gives "it" and two give "them"; only the first path is handed on.
  EXPECT_EQ(shown, (std::vector<std::string>{"Photo from Pixel|a.jpg. Click to show it.|/d/a.jpg",
                                             "2 photos from Pixel|a.jpg, b.jpg. Click to show them.|/d/a.jpg"}));
}

}  // namespace
}  // namespace quillmere::clipboard
