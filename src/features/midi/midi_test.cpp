// The MIDI service: the records' rules, what a phone leaves sounding, the
// port's opening and closing, and the host's wiring of a phone's records.

#include "features/midi/midi.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/protocol/kinds.h"
#include "features/midi/feature.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"

namespace quillmere::midi {
namespace {

using namespace std::chrono_literals;
using base::Eventually;

// Each case gives a payload and the exact cut expected; nullopt means the whole record is refused,
// even when it starts with a good status byte.
TEST(Split, TakesOnlyWholeChannelVoiceMessages) {
  struct Case {
    std::vector<uint8_t> payload;
    std::optional<std::vector<Message>> want;
  };
  const std::vector<Case> cases = {
      {{0x90, 0x3C, 0x64}, std::vector<Message>{{0x90, 0x3C, 0x64}}},
      {{0x90, 0x3C, 0x64, 0xB0, 0x40, 0x7F}, std::vector<Message>{{0x90, 0x3C, 0x64}, {0xB0, 0x40, 0x7F}}},
      {{0xC5, 0x07, 0xD1, 0x40}, std::vector<Message>{{0xC5, 0x07}, {0xD1, 0x40}}},
      {{0x90, 0x3C}, std::nullopt},        // cut short
      {{0x3C, 0x64}, std::nullopt},        // running status
      {{0xF8}, std::nullopt},              // clock
      {{0x90, 0x3C, 0x80}, std::nullopt},  // a data byte out of range
      {{}, std::nullopt},
      {std::vector<uint8_t>(257, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.payload), c.want) << base::Sprintf("%d bytes", c.payload.size());
  std::vector<uint8_t> full;
  // 128 two-byte program changes make exactly kMaxRecord, which shows that the limit itself is
  // still allowed.
  for (int i = 0; i < 128; ++i) full.insert(full.end(), {0xC0, uint8_t(i)});  // 256 bytes
  EXPECT_EQ(Split(full)->size(), 128u);
}

TEST(Guard, LetsGoOfHeldNotesThenTheSustainThenEveryChannelPlayed) {
  Guard g;
  g.Played({0x90, 60, 100});
  g.Played({0xB0, 64, 127});
  g.Played({0x92, 61, 100});
  g.Played({0x92, 61, 0});  // a note on with velocity 0 ends it
  // Channel 0 gives up note 60 and its pedal. Note 61 on channel 2 has already ended, so it gets
  // no note off, but the channel was played and still gets controller 123.
  EXPECT_EQ(g.Release(), (std::vector<Message>{{0x80, 60, 0}, {0xB0, 64, 0}, {0xB0, 123, 0}, {0xB2, 123, 0}}));
  EXPECT_TRUE(g.Release().empty());
}

// A port that keeps what was written.
struct FakePort : Port {
  // The vector belongs to the test and must outlive the port, as only its address is kept.
  explicit FakePort(std::vector<std::vector<Message>>* writes) : writes(writes) {}
  base::Status Close() override { return base::Ok(); }
  // The angle brackets come out escaped in the status JSON, so the tests that compare it cover the
  // escaping too.
  std::string Name() override { return "Fake <1>"; }
  std::string Where() override { return "in memory"; }
  base::Status Write(const std::vector<Message>& m) override {
    writes->push_back(m);
    return base::Ok();
  }
  std::vector<std::vector<Message>>* writes;
};

struct FakeClient : Client {
  base::Status SendMIDI(uint8_t kind, std::span<const uint8_t> payload) override {
    // Sends may come from another thread than the one that reads, so both sides take the mutex,
    // and Sent returns a copy.
    std::lock_guard lock(mu);
    sent.emplace_back(kind, std::string(base::AsText(payload)));
    return base::Ok();
  }
  std::vector<std::pair<uint8_t, std::string>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::string>> sent;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Builds a service whose opener counts its calls in opens_ and either fails with
  // UnavailableError or hands out a FakePort, keeping the feedback function so that a test can
  // play the port's side.
  std::unique_ptr<Service> Make(bool opens = true) {
    Service::Options o;
    o.open = [this, opens](std::function<void(std::vector<Message>)> fb) -> base::Result<std::unique_ptr<Port>> {
      ++opens_;
      if (!opens) return base::Fail(UnavailableError("MIDI needs Linux.", base::Error("not Linux")));
      feedback_ = std::move(fb);
      return std::unique_ptr<Port>(std::make_unique<FakePort>(&writes_));
    };
    // False here, so Usable can turn true only through an open port.
    o.usable = [] { return false; };
    // Far below the default of 60 s, so the idle close happens within the test.
    o.idle = 100ms;
    return std::make_unique<Service>(std::move(o), base::Loop::Shared());
  }
  std::vector<std::vector<Message>> writes_;
  std::function<void(std::vector<Message>)> feedback_;
  int opens_ = 0;
};

TEST_F(ServiceTest, APortThatCannotOpenTellsThePhoneWhyAndDropsItsRecords) {
  base::LogCapture log;
  auto s = Make(false);
  auto phone = std::make_shared<FakeClient>();
  s->Want(phone, true);
  EXPECT_EQ(phone->Sent(), (std::vector<std::pair<uint8_t, std::string>>{
                               {protocol::kMidiStatus, R"({"ready":false,"reason":"MIDI needs Linux."})"}}));
  // The log has the cause in parentheses, which the phone's sentence leaves out.
  EXPECT_EQ(log.lines().back(), "midi: no port: MIDI needs Linux. (not Linux)");
  s->Received(phone.get(), std::vector<uint8_t>{0x90, 60, 100});
  EXPECT_TRUE(writes_.empty());
  const auto state = s->State();
  EXPECT_FALSE(state.open);
  EXPECT_EQ(state.name, "Quillmere");
  // A failed open still leaves the phone registered, so it is counted although there is no port.
  EXPECT_EQ(state.clients, 1);
  EXPECT_FALSE(s->Usable());
  s->Want(phone, true);  // each ask tries again
  EXPECT_EQ(opens_, 2);
}

TEST_F(ServiceTest, PlaysForAskingPhonesLetsGoWhenOneLeavesAndClosesOnceIdle) {
  base::LogCapture log;
  auto s = Make();
  auto a = std::make_shared<FakeClient>(), b = std::make_shared<FakeClient>();
  s->Received(a.get(), std::vector<uint8_t>{0x90, 60, 100});  // not asking: dropped
  s->Want(a, true);
  EXPECT_EQ(a->Sent().back().second, R"({"name":"Fake \u003c1\u003e","ready":true})");
  EXPECT_TRUE(s->Usable());
  s->Received(a.get(), std::vector<uint8_t>{0x90, 60, 100, 0xB0, 64, 127});
  s->Received(a.get(), std::vector<uint8_t>{0x3C, 0x64});  // refused and logged
  s->Received(a.get(), std::vector<uint8_t>{0xF8});          // refused, not logged again within the minute
  // Both messages of the accepted record went out in one write; the record sent before asking and
  // the two refused ones reached no port.
  ASSERT_EQ(writes_.size(), 1u);
  int dropped = 0;
  for (const auto& l : log.lines()) dropped += l == "midi: dropped a record outside §17's rules (2 bytes: 3C 64)";
  EXPECT_EQ(dropped, 1);

  // What the port sends back reaches every asking phone, in records of at most 256 bytes.
  s->Want(b, true);
  std::vector<Message> back(100, Message{0x90, 1, 2});
  feedback_(back);
  // Feedback sends on the calling thread, so b has all its records once feedback_ returns.
  const auto got = b->Sent();
  ASSERT_EQ(got.size(), 3u);  // the status, then 255 + 45 bytes
  EXPECT_EQ(got[1].second.size(), 255u);
  EXPECT_EQ(got[2].second.size(), 45u);

  s->Gone(a.get());
  EXPECT_EQ(writes_.back(), (std::vector<Message>{{0x80, 60, 0}, {0xB0, 64, 0}, {0xB0, 123, 0}}));
  // b played nothing, so nothing is written; being the last client, it arms the first close timer,
  // which the next Want makes stale.
  s->Gone(b.get());
  s->Want(a, true);  // asked again before the close: it stays open
  s->Gone(a.get());
  ASSERT_TRUE(Eventually([&] { return !s->State().open; }));
  // Twice the idle time, so that a stale timer would have run and shown itself as a second close
  // line.
  std::this_thread::sleep_for(200ms);
  int closed = 0;
  for (const auto& l : log.lines()) closed += l == "midi: port closed (no client asked for a minute)";
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(opens_, 1);
}

TEST(Asks, OnlyTrueOrTheNumberOneAsk) {
  // The JSON number 1.0 asks just like 1, while the number 2 and the string yes do not.
  for (const char* yes : {"true", "1", "1.0"}) EXPECT_TRUE(Asks(base::Json::parse(yes))) << yes;
  for (const char* no : {"false", "2", "\"yes\"", "null", "0"}) EXPECT_FALSE(Asks(base::Json::parse(no))) << no;
}

TEST(Platform, ThisSystemsPortOpensOrSaysWhyNot) {
  auto port = OpenPort([](std::vector<Message>) {});
#ifdef _WIN32
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "MIDI needs Linux. (not Linux)");
  EXPECT_FALSE(PortUsable());
#else
  if (!PortUsable()) GTEST_SKIP() << "this machine has no ALSA sequencer (/dev/snd/seq)";
  ASSERT_TRUE(port) << port.error().message();
  // The note on and its note off go in one write, so no connected program is left with a sounding
  // note.
  EXPECT_TRUE((*port)->Write({{0x90, 60, 100}, {0x80, 60, 0}}));
  // The destructor closes once more afterwards, which Close allows since it empties what it frees.
  EXPECT_TRUE((*port)->Close());
#endif
}

#ifndef _WIN32
TEST(Platform, WithoutASequencerTheLibrarysComplaintsGoToTheLogOnce) {
  if (PortUsable()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  base::LogCapture log;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(PortUsable());
    EXPECT_FALSE(OpenPort([](std::vector<Message>) {}));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  int said = 0;
  for (const auto& line : log.lines()) said += line.rfind("midi: the ALSA library: ", 0) == 0;
  // At most one rather than exactly one: AlsaComplaint speaks once per process, so an earlier test
  // may have used it up, and without the library it is not installed at all.
  EXPECT_LE(said, 1);
}
#endif

// A phone's MIDI wish through the host's records.
TEST(MidiFeature, APhoneAsksInItsIntroductionOrSettingsAndPlaysThroughTheHost) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-midi"));
  std::vector<std::vector<Message>> writes;
  std::mutex mu;
  Service::Options o;
  o.open = [&](std::function<void(std::vector<Message>)>) -> base::Result<std::unique_ptr<Port>> {
    // The host's side writes while the test looks at writes, so both take mu.
    struct Locked : FakePort {
      Locked(std::vector<std::vector<Message>>* w, std::mutex* m) : FakePort(w), mu(m) {}
      base::Status Write(const std::vector<Message>& msgs) override {
        std::lock_guard lock(*mu);
        return FakePort::Write(msgs);
      }
      std::mutex* mu;
    };
    return std::unique_ptr<Port>(std::make_unique<Locked>(&writes, &mu));
  };
  o.usable = [] { return true; };
  // Made after writes and mu, so it is destroyed before them; its port holds pointers to both.
  auto service = std::make_shared<Service>(std::move(o), base::Loop::Shared());
  {
    auto host = data.ListeningHost(std::make_shared<Feature>(service));
    ASSERT_TRUE(host);
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 3);
    ASSERT_TRUE(phone);
    EXPECT_NE(phone->hello.find("\"midi\""), std::string::npos);
    phone->Send(protocol::kClientInfo, R"({"name":"Pad","midi":"yes"})");  // does not ask
    phone->Send(protocol::kClientInfo, R"({"name":"Pad","pairOnly":true,"midi":true})");  // says nothing of MIDI
    phone->Send(protocol::kSettings, R"({"midi":1})");
    auto status = phone->NextOf(protocol::kMidiStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(base::AsText(status->payload()), R"({"name":"Fake \u003c1\u003e","ready":true})");
    phone->Send(protocol::kSettings, R"({"midi":true})");  // as it asked already: nothing
    phone->Send(protocol::kMidiIn, std::string("\x90\x3C\x64", 3));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return writes.size() == 1;
    }));
    EXPECT_FALSE(phone->NextOf(protocol::kMidiStatus, 200ms));
    phone.reset();
    // Gone erases the client and writes its release under one hold of the service's mutex, so once
    // State shows 0 the second write has been made.
    ASSERT_TRUE(Eventually([&] { return service->State().clients == 0; }));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(writes.size(), 2u);  // the link's end let go of the note
  // No pedal was pressed, so there is no controller 64 between the note off and all notes off.
  EXPECT_EQ(writes[1], (std::vector<Message>{{0x80, 0x3C, 0}, {0xB0, 123, 0}}));
}

}  // namespace
}  // namespace quillmere::midi
