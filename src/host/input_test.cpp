// The controlling phone's input records as the screen's input receives them.

#include "host/input.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "host/fake_phone.h"
#include "host/input/keys.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;
using Inputs = std::vector<std::string>;

// A KEY record is seven bytes: the key's number in bytes 0 and 1, the state in byte 2 and the
// modifier flags in bytes 3 to 6. Some cases below send fewer bytes on purpose, to see how a short
// record is read.
base::Bytes KeyRecord(uint16_t mac, uint8_t state, uint32_t flags = 0) {
  base::Bytes b(7);
  base::PutU16(&b[0], mac);
  b[2] = state;
  base::PutU32(&b[3], flags);
  return b;
}

// The bits of each float are copied as they are, so NaN and infinity reach the host unchanged; the
// pointer and scroll tests depend on that.
base::Bytes Floats(float a, float b) {
  base::Bytes out(8);
  base::PutU32(&out[0], std::bit_cast<uint32_t>(a));
  base::PutU32(&out[4], std::bit_cast<uint32_t>(b));
  return out;
}

// Ten bytes: the two distances, then the phase and the momentum byte. Phases 1, 2 and 3 begin,
// move and end a gesture in the tests below, and 0 is a plain scroll outside one.
base::Bytes ScrollRecord(float dx, float dy, uint8_t phase, uint8_t momentum) {
  base::Bytes out = Floats(dx, dy);
  out.push_back(phase);
  out.push_back(momentum);
  return out;
}

// Each modifier is a bit of its own, so a test can OR several into one record. The order in which
// they are ORed says nothing; the host's own order decides how they are pressed.
constexpr uint32_t kCmd = 0x100000, kShiftBit = 0x20000, kCtrlBit = 0x40000, kOptBit = 0x80000, kSuperBit = 0x1000000;

struct Rec {
  uint8_t kind;
  base::Bytes payload;
};
// State 1 is a press. The flags name modifiers that should be down with the key even if no record
// pressed them.
Rec Down(uint16_t mac, uint32_t flags = 0) { return {protocol::kKey, KeyRecord(mac, 1, flags)}; }
// A release carries no flags. When a modifier pressed for the key comes up again, as "key 29 up"
// does after Down(0, kCmd) and Up(0), that rests on what the host remembered from the press.
Rec Up(uint16_t mac) { return {protocol::kKey, KeyRecord(mac, 0)}; }

// Runs a host with a fake screen that writes each input call down as text. A test makes a
// controller, sends records, and compares the lines that Since() returns with the ones it wants.
class InputTest : public LinkTest {
 protected:
  // A phone that introduced itself with the CLIENT_INFO and controls the
  // computer (its picture off, so only input reaches the screen), with the
  // session already open.
  std::unique_ptr<FakePhone> Controller(std::string_view client_info = R"({"name":"Phone"})") {
    auto phone = Phone();
    base::Json info = base::ParseJson(client_info).value();
    // Replaces whatever settings the caller's CLIENT_INFO held, so a case can choose the name and
    // the client kind but not the settings.
    info["settings"] = {{"video", false}};
    // Counted before anything is sent. In tests that make several controllers, an earlier phone's
    // "moveby 0 0" is still in the list and must not be taken for this one's.
    const size_t before = screen_->Inputs().size();
    phone->Send(protocol::kClientInfo, base::WriteJson(info));
    // The session opens on the screen's lane; a still move that came before waits for it.
    phone->Send(protocol::kMouseRel, Floats(0, 0));
    // The search starts at the old count, held to the list's present size so that the iterator
    // stays in range if the list has become shorter. Once the still move shows up, the
    // introduction before it has taken effect.
    EXPECT_TRUE(base::Eventually([&] {
      const Inputs all = screen_->Inputs();
      return std::find(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end(), "moveby 0 0") !=
             all.end();
    }));
    // Moves the mark past the still move, so a test's first Since() holds just what the test
    // itself sent.
    mark_ = screen_->Inputs().size();
    return phone;
  }
  // The input calls since the controller was made or since the last call.
  Inputs Since() {
    // One copy serves both the result and the new mark. Reading the screen twice could let a call
    // arrive in between, and it would be skipped without ever being returned.
    const Inputs all = screen_->Inputs();
    Inputs out(all.begin() + static_cast<ptrdiff_t>(std::min(mark_, all.size())), all.end());
    mark_ = all.size();
    return out;
  }
  // Ends with a Sync, so tests can read Since() straight afterwards without polling. Input that
  // waits for a session to open is the exception, and those tests use SinceOnce().
  void SendAll(FakePhone& phone, const std::vector<Rec>& records) {
    for (const auto& r : records) phone.Send(r.kind, r.payload);
    phone.Sync();
  }

  // An index into the screen's whole list of input calls; what lies before it has been looked at
  // already.
  size_t mark_ = 0;
};

// Each row is one phone's life: its introduction, its records and the exact calls they must cause.
// A press by letter reads "letter 30 down" while its release reads "key 30 up", so the two differ
// even for one key.
TEST_F(InputTest, KeysReachTheInputInOrderWithCodesFromTheTables) {
  // With this part served, letters from a phone show up as "letter" lines. The next test leaves it
  // out and gets "key" lines for the same records.
  screen_->Serve<screen::Lettered>();
  Start();
  struct Case {
    const char* what;
    const char* info;
    std::vector<Rec> records;
    Inputs want;
  } cases[] = {
      {"Command from a phone is Ctrl, the letter by letter", R"({"name":"P"})",
       {Down(0, kCmd), Up(0)},
       {"key 29 down", "letter 30 down", "key 30 up", "key 29 up"}},
      {"Command from a Linux viewer is Super, the key by place", R"({"client":"linux"})",
       {Down(0, kCmd), Up(0)},
       {"key 125 down", "key 30 down", "key 30 up", "key 125 up"}},
      {"a Mac viewer presses by place, Command as Ctrl", R"({"client":"mac"})",
       {Down(0, kCmd), Up(0)},
       {"key 29 down", "key 30 down", "key 30 up", "key 29 up"}},
      {"the Command keys themselves from a Linux viewer", R"({"client":"linux"})",
       {Down(55), Down(54), Up(54), Up(55)},
       {"key 125 down", "key 126 down", "key 126 up", "key 125 up"}},
      {"the Command keys themselves from a phone", R"({})",
       {Down(55), Down(54), Up(54), Up(55)},
       {"key 29 down", "key 97 down", "key 97 up", "key 29 up"}},
      {"a held Shift is not pressed again and stays down", R"({})",
       {Down(56), Down(0, kShiftBit), Up(0), Up(56)},
       {"key 42 down", "letter 30 down", "key 30 up", "key 42 up"}},
      {"a held right Option counts as Alt", R"({})",
       {Down(61), Down(11, kOptBit), Up(11), Up(61)},
       {"key 100 down", "letter 48 down", "key 48 up", "key 100 up"}},
      {"asked modifiers in order Super, Ctrl, Alt, Shift, released last first", R"({})",
       {Down(1, kShiftBit | kOptBit | kCtrlBit | kCmd | kSuperBit), Up(1)},
       {"key 125 down", "key 29 down", "key 56 down", "key 42 down", "letter 31 down", "key 31 up", "key 42 up",
        "key 56 up", "key 29 up", "key 125 up"}},
      {"a key that is not a letter goes by place", R"({})",
       {Down(36), Up(36)},
       {"key 28 down", "key 28 up"}},
      {"a second press and state 2 are ignored", R"({})",
       {Down(0), Down(0), {protocol::kKey, KeyRecord(0, 2)}, {protocol::kKey, KeyRecord(0, 7)}, Up(0)},
       {"letter 30 down", "key 30 up"}},
      {"a two-byte KEY is a release", R"({})",
       {Down(0), {protocol::kKey, {0, 0}}},
       {"letter 30 down", "key 30 up"}},
      {"Caps Lock follows the state the phone sends", R"({})",
       {Down(57), Down(57), Up(57), Up(57)},
       {"key 58 down", "key 58 up", "key 58 down", "key 58 up"}},
      {"keys outside the table are not pressed", R"({})",
       {Down(63), Up(63), Down(52), {protocol::kKey, {}}},
       {"key 30 up"}},
      {"buttons 0 to 7, others ignored", R"({})",
       {{0x52, {0, 1}}, {0x52, {1, 1}}, {0x52, {1, 0}}, {0x52, {8, 1}}, {0x52, {7, 1}}, {0x52, {7, 0}},
        {0x52, {0, 0}}},
       {"button 272 down", "button 273 down", "button 273 up", "button 279 down", "button 279 up",
        "button 272 up"}},
  };
  for (const auto& c : cases) {
    // A new controller for each row, so nothing held or toggled in one row can change the calls of
    // the next.
    auto phone = Controller(c.info);
    SendAll(*phone, c.records);
    EXPECT_EQ(Since(), c.want) << c.what;
    phone->Close();
    // Closing a link lets go of what it holds, so a key or button that a row left down would
    // appear here as an "up" line. An empty list shows that the records alone balanced.
    EXPECT_EQ(Since(), Inputs{}) << c.what << ": nothing was left held";
  }
}

// The same records as the first row above, but on a screen that cannot press by letter: "letter 30
// down" becomes "key 30 down", and Command is still Ctrl.
TEST_F(InputTest, WithoutLettersAPhonePressesByPlace) {
  Start();
  auto phone = Controller();
  SendAll(*phone, {Down(0, kCmd), Up(0)});
  EXPECT_EQ(Since(), (Inputs{"key 29 down", "key 30 down", "key 30 up", "key 29 up"}));
}

TEST_F(InputTest, ALinkThatEndsReleasesEverythingItHolds) {
  Start();
  auto phone = Controller();
  // Covers each sort of held thing. Caps Lock taps key 58 at once instead of holding it, and
  // Ctrl's code 29 goes down twice, once for the Command flag on key 0 and once for key 59 itself.
  SendAll(*phone, {Down(57), Down(56), Down(0, kCmd), Down(59), {0x52, {0, 1}}, {0x52, {2, 1}}});
  EXPECT_EQ(Since(), (Inputs{"key 58 down", "key 58 up", "key 42 down", "key 29 down", "key 30 down",
                             "key 29 down", "button 272 down", "button 274 down"}));
  phone->Close();
  // Caps Lock back off; each key's codes last first, in key order; then the buttons.
  EXPECT_EQ(Since(), (Inputs{"key 58 down", "key 58 up", "key 29 up", "key 30 up", "key 42 up", "key 29 up",
                             "button 272 up", "button 274 up"}));
}

TEST_F(InputTest, ReleaseAllAndAStoppedPictureLetGo) {
  Start();
  auto phone = Controller();
  // RELEASE_ALL lets go of keys first and buttons after them, while the link stays open and can go
  // on sending.
  SendAll(*phone, {Down(56), {0x52, {1, 1}}, {protocol::kReleaseAll, {}}});
  EXPECT_EQ(Since(), (Inputs{"key 42 down", "button 273 down", "key 42 up", "button 273 up"}));
  // Up(56) still reaches the screen although Shift was let go before: a release is passed on
  // without a press to match. The one line wanted is therefore its own, and the second RELEASE_ALL
  // adds none.
  SendAll(*phone, {{protocol::kReleaseAll, {}}, Up(56)});
  EXPECT_EQ(Since(), Inputs{"key 42 up"}) << "a second RELEASE_ALL has nothing to let go";
  // Stopping the picture lets go of held keys just as RELEASE_ALL does.
  SendAll(*phone, {Down(0), {protocol::kStopPicture, {}}});
  EXPECT_EQ(Since(), (Inputs{"key 30 down", "key 30 up"}));
}

// A desktop whose session opens late: input that came meanwhile waits on the
// link, which goes on answering, and reaches the session in order once it
// opens; a run of moves counts as its last (or summed) move. A link that ends
// first, or a session that fails to open, lets what waited go unpressed.
class HeldInputTest : public InputTest {
 protected:
  void TearDown() override {
    screen_->Answer();  // the lane's opening ends before the host goes
    InputTest::TearDown();
  }
  // The controller's session breaks, and the desktop stops answering its next opening.
  void Stall() {
    // The desktop must stop answering before the session breaks; the other way round, the new
    // session could open at once and nothing would wait.
    screen_->StopAnswering();
    screen_->LastSession()->Break();
  }
  // Sends the records; the link answers a ping while they wait.
  void SendWaiting(FakePhone& phone, const std::vector<Rec>& records) {
    SendAll(phone, records);
    // One opening is pending however many records were sent, so waiting input does not start
    // further openings.
    EXPECT_TRUE(base::Eventually([&] { return screen_->Waiting() == 1; })) << "no opening waits for the desktop";
    EXPECT_EQ(Since(), Inputs{}) << "input reached no session";
  }
  // The input calls since the last look, once there are at least n.
  Inputs SinceOnce(size_t n) {
    // What waited is played after Answer(), outside the link's own answers, so a Sync would not
    // show that it is done. Polling for the count does. More than n calls may come back, which an
    // exact comparison then catches.
    EXPECT_TRUE(base::Eventually([&] { return screen_->Inputs().size() >= mark_ + n; }));
    return Since();
  }
};

TEST_F(HeldInputTest, WhatComesWhileTheSessionOpensReachesItInOrder) {
  screen_->Serve<screen::Lettered>();
  Start();
  auto phone = Controller();
  // Gives the pointer a known place, 960 by 540 on a 1920 by 1080 screen. The next session must
  // begin by putting it back there.
  phone->Send(protocol::kMouseAbs, Floats(0.5f, 0.5f));
  phone->Sync();
  (void)Since();
  Stall();
  // Both kinds of move come in pairs with button records between them, so the test sees that a run
  // of moves is merged but never carried across a press or release.
  SendWaiting(*phone, {Down(56),
                       Down(0),
                       Up(0),
                       {protocol::kMouseAbs, Floats(0.1f, 0.1f)},
                       {protocol::kMouseAbs, Floats(0.25f, 0.5f)},
                       {protocol::kMouseButton, {0, 1}},
                       {protocol::kMouseRel, Floats(1, 2)},
                       {protocol::kMouseRel, Floats(3, 4)},
                       {protocol::kMouseButton, {0, 0}},
                       {protocol::kText, base::Bytes{'h', 'i'}},
                       Up(56)});
  screen_->Answer();
  // Eleven records become thirteen calls: the opening "moveto" is added, each pair of moves
  // becomes one call, and the two letters of text become four. The last absolute move wins (0.25
  // of 1920 is 480), while the relative ones add up: 1 + 3 and 2 + 4 give "moveby 4 6".
  EXPECT_EQ(SinceOnce(13), (Inputs{"moveto 960 540", "key 42 down", "letter 30 down", "key 30 up", "moveto 480 540",
                                   "button 272 down", "moveby 4 6", "button 272 up", "keysym 0x68 down",
                                   "keysym 0x68 up", "keysym 0x69 down", "keysym 0x69 up", "key 42 up"}));
  // Once open, input goes at once again.
  SendAll(*phone, {Down(1), Up(1)});
  EXPECT_EQ(Since(), (Inputs{"letter 31 down", "key 31 up"}));

  // A link that ends while its input waits leaves nothing pressed.
  Stall();
  SendWaiting(*phone, {Down(56), Down(0)});
  phone->Close();
  // Counted after the link has closed and before the desktop answers, so a key pressed late by the
  // ended link would fall inside the range compared below.
  const size_t ended = screen_->Inputs().size();
  screen_->Answer();
  auto next = Controller();  // its still move comes after whatever was still to come
  const Inputs all = screen_->Inputs();
  // 484 by 546 is the earlier 480 by 540 plus the relative move of 4 and 6: the pointer's place
  // outlives both the session and the link.
  EXPECT_EQ(Inputs(all.begin() + static_cast<ptrdiff_t>(ended), all.end()), (Inputs{"moveto 484 546", "moveby 0 0"}))
      << "the new session starts where the pointer was, and nothing that waited is pressed";
}

TEST_F(HeldInputTest, PastTheBoundTheRestIsRefusedAndWhatWasPressedLetGo) {
  Start();
  auto phone = Controller();
  Stall();
  // Shift down, then letters down and up, up to the bound; the rest (Shift's release among them) is refused.
  std::vector<Rec> records{Down(56)};
  // Stops one short of the bound so that Down(1) fills the last place. With a bound of 8 that is
  // Shift, three pairs and Down(1). The bound must be even for this to come out, which the ASSERT
  // below checks.
  while (records.size() + 2 <= LinkInput::kHeldRecords) {
    records.push_back(Down(0));
    records.push_back(Up(0));
  }
  records.push_back(Down(1));
  ASSERT_EQ(records.size(), LinkInput::kHeldRecords);
  records.push_back(Up(1));
  records.push_back(Up(56));
  // Capturing starts before the records go out, or the refusal could be logged before anyone
  // listens.
  auto log = LogCapture::Start();
  SendWaiting(*phone, records);
  EXPECT_TRUE(log->WaitFor("the rest are refused", 5s));
  screen_->Answer();
  const size_t pairs = (LinkInput::kHeldRecords - 2) / 2;
  // The opening move, Shift down, two calls for each pair, the last press, and the two releases
  // that the host adds itself. With a bound of 8 that makes 1 + 1 + 6 + 1 + 2 = 11.
  const Inputs got = SinceOnce(1 + 1 + 2 * pairs + 1 + 2);
  ASSERT_EQ(got.size(), 1 + 1 + 2 * pairs + 1 + 2);
  EXPECT_EQ(got[0], "moveto 960 540");
  EXPECT_EQ(got[1], "key 42 down");
  EXPECT_EQ(Inputs(got.end() - 3, got.end()), (Inputs{"key 31 down", "key 31 up", "key 42 up"}))
      << "the last held press, then what it and Shift left down let go";

  // A session that fails to open lets the waiting input go.
  Stall();
  // The opening that now waits will end in an error once it is answered. The two records must then
  // be dropped and counted in the log, not kept for a later session.
  screen_->FailOpen(base::Error("no session"));
  SendWaiting(*phone, {Down(56), Down(0)});
  screen_->Answer();
  EXPECT_TRUE(log->WaitFor("2 record(s) that came while the desktop's session opened are let go", 5s));
  phone->Sync();
  EXPECT_EQ(Since(), Inputs{});
  log->Stop();
}

TEST_F(InputTest, OnlyTheControllingLinkDrivesTheInput) {
  Start();
  auto controller = Controller();
  auto other = Phone();  // linked, never introduced
  SendAll(*controller, {Down(56)});
  // Each kind of input is tried from the other link. Its RELEASE_ALL matters most: if it were
  // obeyed, the controller's Shift would come up and "key 42 up" would follow.
  for (const auto& r :
       std::vector<Rec>{Down(0), {0x52, {0, 1}}, {protocol::kText, base::Bytes{'x'}}, {protocol::kReleaseAll, {}}}) {
    other->Send(r.kind, r.payload);
  }
  other->Sync();
  EXPECT_EQ(Since(), Inputs{"key 42 down"});
  other->Close();
  EXPECT_EQ(Since(), Inputs{}) << "the other link held nothing";
}

// Without a typer each character becomes a keysym pressed and released. Latin-1 characters keep
// their own number, and later ones are added to 0x1000000, so U+0100 gives 0x1000100. Text is
// checked as a whole first: "ab" followed by a bad byte types nothing, not even "ab". A paste's
// first byte says whether Enter follows.
TEST_F(InputTest, TextBecomesKeysymsOrGoesToATyper) {
  struct Case {
    const char* what;
    bool typer;
    uint8_t kind;
    std::string payload;
    Inputs want;
  } cases[] = {
      {"returns and line feeds are Return", false, protocol::kText, "a\r\nb",
       {"keysym 0x61 down", "keysym 0x61 up", "keysym 0xff0d down", "keysym 0xff0d up", "keysym 0xff0d down",
        "keysym 0xff0d up", "keysym 0x62 down", "keysym 0x62 up"}},
      {"backspace, tab, Latin-1 and beyond", false, protocol::kText, "\b\t\u00e9\u0100\U0001F600\x01",
       {"keysym 0xff08 down", "keysym 0xff08 up", "keysym 0xff09 down", "keysym 0xff09 up", "keysym 0xe9 down",
        "keysym 0xe9 up", "keysym 0x1000100 down", "keysym 0x1000100 up", "keysym 0x101f600 down",
        "keysym 0x101f600 up", "keysym 0x1000001 down", "keysym 0x1000001 up"}},
      {"text that is not UTF-8 is not typed", false, protocol::kText, "ab\xff", {}},
      {"a typer takes the whole text", true, protocol::kText, "a\r\nb", {"type \"a\\r\\nb\""}},
      {"a typer is not given broken text", true, protocol::kText, "\xc3", {}},
      {"paste with Enter after", false, protocol::kPasteText, std::string("\x01hi", 3),
       {"keysym 0x68 down", "keysym 0x68 up", "keysym 0x69 down", "keysym 0x69 up", "key 28 down", "key 28 up"}},
      {"paste without Enter", true, protocol::kPasteText, std::string("\x02ok", 3), {"type \"ok\""}},
      {"an empty paste", true, protocol::kPasteText, "", {}},
  };
  for (const auto& c : cases) {
    // The typer is switched on or off for each row, ahead of the Start() that brings the host up
    // for it.
    screen_->Serve<screen::Typer>(c.typer);
    Start();
    auto phone = Controller();
    SendAll(*phone, {{c.kind, base::Bytes(c.payload.begin(), c.payload.end())}});
    EXPECT_EQ(Since(), c.want) << c.what;
  }
}

TEST_F(InputTest, TypeIntoWithoutAnInputIsFalse) {
  EXPECT_FALSE(TypeInto(nullptr, "x"));
}

// A closing link's text goes no further: megabytes would otherwise hold its stop for minutes.
TEST(TypeIntoTest, EndsEarlyOnceStopped) {
  struct Counting : screen::Input {
    int keysyms = 0;
    std::atomic<bool>* stop = nullptr;
    void Button(int32_t, bool) override {}
    void Key(uint32_t, bool) override {}
    void Keysym(uint32_t, bool down) override {
      // The stop is raised from inside the hundredth press, so the test needs no second thread and
      // no timing.
      if (down && ++keysyms == 100) *stop = true;
    }
    void MoveBy(double, double) override {}
    void MoveTo(double, double) override {}
    void Scroll(double, double, uint32_t) override {}
  } in;
  std::atomic<bool> stop{false};
  in.stop = &stop;
  // Being stopped early still counts as true; false is what a missing input gives, as in the test
  // above.
  EXPECT_TRUE(TypeInto(&in, std::string(10000, 'a'), &stop));
  EXPECT_GE(in.keysyms, 100);
  // The flag need not be looked at before each character: up to 64 more presses may follow the
  // stop, far below the 10000 asked for.
  EXPECT_LE(in.keysyms, 100 + 64);
}

// An action is a whole tap: the chord goes down in table order and comes up in reverse. Redo shows
// that the table is replaced, not added to: 29, 42, 44 by default and 29, 21 on Windows. An action
// that has no chord and that the screen cannot serve does nothing.
TEST_F(InputTest, ActionsTapTheirChordsOrUseTheScreen) {
  screen_->Serve<screen::Lettered>();
  screen_->Serve<screen::Locker>();
  screen_->Serve<screen::Attender>();
  struct Case {
    const char* what;
    bool windows;
    bool lockable, can_attend;
    uint8_t action;
    Inputs want;
    bool locked;
    int attends;
  } cases[] = {
      {"close_window by the default table", false, false, false, 13,
       {"key 29 down", "letter 17 down", "key 17 up", "key 29 up"}, false, 0},
      {"redo differs by table", false, false, false, 38,
       {"key 29 down", "key 42 down", "letter 44 down", "key 44 up", "key 42 up", "key 29 up"}, false, 0},
      {"redo on Windows", true, false, false, 38, {"key 29 down", "letter 21 down", "key 21 up", "key 29 up"},
       false, 0},
      {"force_quit is not in the Linux table", false, false, false, 12, {}, false, 0},
      {"force_quit on Windows", true, false, false, 12,
       {"key 29 down", "key 42 down", "key 1 down", "key 1 up", "key 42 up", "key 29 up"}, false, 0},
      {"brightness does nothing on Windows", true, false, false, 23, {}, false, 0},
      {"a byte in no table", false, false, false, 200, {}, false, 0},
      {"lock_screen locks a lockable screen", true, true, false, 7, {}, true, 0},
      {"lock_screen on a screen that cannot lock", true, false, false, 7, {}, false, 0},
      {"Ctrl+Alt+Delete through the attender", true, false, true, 39, {}, false, 1},
      {"Ctrl+Alt+Delete on a screen that cannot attend", true, false, false, 39, {}, false, 0},
  };
  for (const auto& c : cases) {
    screen_->SetLock(c.lockable, false, false);
    screen_->SetAttend(c.can_attend);
    Config cfg;
    if (c.windows) cfg.actions = input::WindowsActions();
    Start(cfg);
    // Attends() keeps counting from row to row, so each row compares the difference.
    const int attends = screen_->Attends();
    auto phone = Controller();
    SendAll(*phone, {{protocol::kAction, {c.action}}});
    EXPECT_EQ(Since(), c.want) << c.what;
    EXPECT_EQ(screen_->Locked(), c.locked) << c.what;
    EXPECT_EQ(screen_->Attends() - attends, c.attends) << c.what;
    phone->Close();
  }
}

// The scale applies to relative moves only: 3 and -4 at scale 2 become 6 and -8, while 0.5 and
// 0.25 still land on 960 by 270. A record with NaN or infinity in either place is dropped whole,
// so six records make three calls.
TEST_F(InputTest, ThePointerFollowsTheScreenSizeAndScale) {
  screen_->Serve<screen::Scaled>();
  screen_->SetScale(2);
  Start();
  auto phone = Controller();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  SendAll(*phone, {{0x50, Floats(0.5f, 0.25f)},
                   {0x51, Floats(3, -4)},
                   {0x50, Floats(nan, 0.5f)},
                   {0x50, Floats(0.5f, inf)},
                   {0x51, Floats(-inf, 1)},
                   {0x50, base::Bytes{0x3f, 0}}});  // too short for x: both read as 0
  EXPECT_EQ(Since(), (Inputs{"moveto 960 270", "moveby 6 -8", "moveto 0 0"}));
}

// A distance is multiplied by -0.078125 and sent in whole steps of 0.0390625, with the rest
// carried. For 0.2 twice: the first makes -0.015625, under half a step, and is carried; the second
// brings it to -0.03125, which rounds to one step of -0.0390625 and leaves 0.0078125.
TEST_F(InputTest, WheelStepsCarryTheirFractions) {
  struct Step {
    // The first three fields go in; the others are what must come out, the carries being the state
    // left after the step.
    double x, y;
    bool end;
    bool send;
    double step_x, step_y;
    uint32_t phase;
    double carry_x, carry_y;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a small movement is carried until it makes a step",
       {{0, 0.2, false, false, 0, 0, 4, 0, -0.015625},
        {0, 0.2, false, true, 0, -0.0390625, 4, 0, 0.0078125}}},
      {"an end is sent with nothing to scroll and clears the carries",
       {{0.2, 0.2, false, false, 0, 0, 4, -0.015625, -0.015625}, {0, 0, true, true, 0, 0, 5, 0, 0}}},
      {"both axes, opposite ways", {{1, -1, false, true, -0.078125, 0.078125, 4, 0, 0}}},
      {"halves round away from zero",
       {{-0.25, 0.25, false, true, 0.0390625, -0.0390625, 4, -0.01953125, 0.01953125}}},
      {"an end step still scrolls what it carries",
       {{0, 12.8, true, true, 0, -26 * 0.0390625, 5, 0, 0}}},
  };
  for (const auto& c : cases) {
    // One carry lives through all steps of a case, since a later step's result depends on what the
    // earlier ones left.
    std::array<double, 2> carry{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const AxisStep got = QuantiseAxis(carry, s.x, s.y, s.end);
      EXPECT_EQ(got.send, s.send) << c.what << " " << i;
      EXPECT_DOUBLE_EQ(got.x, s.step_x) << c.what << " " << i;
      EXPECT_DOUBLE_EQ(got.y, s.step_y) << c.what << " " << i;
      EXPECT_EQ(got.phase, s.phase) << c.what << " " << i;
      EXPECT_DOUBLE_EQ(carry[0], s.carry_x) << c.what << " " << i;
      EXPECT_DOUBLE_EQ(carry[1], s.carry_y) << c.what << " " << i;
    }
  }
}

// The scroll calls since the mark, as (dx, dy, flags).
struct Wheel {
  double dx, dy;
  int flags;
};
std::vector<Wheel> Wheels(const Inputs& inputs) {
  std::vector<Wheel> out;
  for (const auto& s : inputs) {
    Wheel w{};
    // Lines for keys, buttons and moves do not match all three fields and are passed over.
    if (std::sscanf(s.c_str(), "scroll %lf %lf %d", &w.dx, &w.dy, &w.flags) == 3) out.push_back(w);
  }
  return out;
}

TEST_F(InputTest, AGestureIsSmoothedIntoStepsThatAddUpAndEndOnce) {
  Start();
  auto phone = Controller();
  std::vector<Rec> burst{{protocol::kScroll, ScrollRecord(0, 0, 1, 0)}};
  // Four moves of 5 make 20, or -1.5625 on the wheel. That is exactly 40 steps, so no fraction is
  // lost when the gesture ends.
  for (int i = 0; i < 4; ++i) burst.push_back({protocol::kScroll, ScrollRecord(0, 5, 2, 0)});
  burst.push_back({protocol::kScroll, ScrollRecord(0, 0, 3, 0)});
  SendAll(*phone, burst);
  // The last step comes within a few ticks, the end 160 ms after it.
  std::vector<Wheel> wheels;
  // Waits two seconds at most, and stops as soon as the last scroll carries the end flag 5.
  for (int i = 0; i < 200 && (wheels.empty() || wheels.back().flags != 5); ++i) {
    std::this_thread::sleep_for(10ms);
    const auto all = screen_->Inputs();
    // Reads from the mark without moving it, so each round sees the whole gesture again and the
    // Since() at the end still counts all of it.
    wheels = Wheels(Inputs(all.begin() + static_cast<ptrdiff_t>(mark_), all.end()));
  }
  ASSERT_GT(wheels.size(), 2u) << "spread over several steps";
  double sum = 0;
  for (size_t i = 0; i < wheels.size(); ++i) {
    EXPECT_EQ(wheels[i].dx, 0);
    EXPECT_EQ(wheels[i].flags, i + 1 == wheels.size() ? 5 : 4) << i;
    sum += wheels[i].dy;
  }
  EXPECT_NEAR(sum, -20 * 0.078125, 1e-9);
  // Longer than the 160 ms after which the end is sent, so a second end would have shown itself by
  // now.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Wheels(Since()).size(), wheels.size()) << "one end, nothing after it";
}

TEST_F(InputTest, PlainScrollsPassAtOnceAndReleaseAllFinishesAGesture) {
  Start();
  auto phone = Controller();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Phase 0 is not smoothed: 10 becomes -0.78125 in one call that carries the end flag already.
  // The record with NaN makes no call.
  SendAll(*phone, {{protocol::kScroll, ScrollRecord(0, 10, 0, 0)}, {protocol::kScroll, ScrollRecord(nan, 1, 0, 0)}});
  EXPECT_EQ(Since(), Inputs{"scroll 0 -0.78125 5"});

  // Released mid-gesture: the rest goes out at once, then the end.
  SendAll(*phone, {{protocol::kScroll, ScrollRecord(0, 0, 1, 0)},
                   {protocol::kScroll, ScrollRecord(0, 5.12f, 2, 0)},
                   {protocol::kReleaseAll, {}}});
  const auto wheels = Wheels(Since());
  ASSERT_FALSE(wheels.empty());
  double sum = 0;
  for (const auto& w : wheels) sum += w.dy;
  EXPECT_NEAR(sum, -10 * 0.0390625, 1e-9);  // 10.24 wheel steps; the fraction is dropped at the end
  EXPECT_EQ(wheels.back().flags, 5);
}

}  // namespace
}  // namespace quillmere::host
