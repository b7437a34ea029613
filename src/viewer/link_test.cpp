/*
 * Runs the viewer's link, the race between addresses and pairing against a host on the loopback,
 * and checks the parsers and tables beside them. The fixtures build on HostAndViewer: a test
 * starts the host, gets a saved entry from Paired(), and passes its id to Link::New, which reports
 * to an Owner. The race tests skip Link and give Race a handshake made from the entry's key and
 * ids. The pairing tests start without an entry, call Pair with the host's code and then look in
 * both stores. Results often arrive from another thread, so tests wait for them before reading.
 */
#include "viewer/link.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "net/wire/socket.h"
#include "viewer/pair.h"
#include "viewer/race.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;
using testing::FastOptions;
using testing::HostAndViewer;
using testing::Owner;

// A port nothing listens on: one that was just closed.
std::string DeadAddress() {
  // Port 0 lets the system pick a free port. Its number has to be read before the listener is
  // closed, and dialling it afterwards is refused quickly instead of timing out.
  auto l = wire::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(l);
  const std::string a = "127.0.0.1:" + std::to_string((*l)->Port());
  (void)(*l)->Close();
  return a;
}

class ViewerLink : public HostAndViewer {};

TEST_F(ViewerLink, LinksToAPairedHostAndSpeaksRecords) {
  StartHost();
  const Host entry = Paired();
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, FastOptions());
  // Before Start there is no carrier, and Send answers with an error rather than keeping the
  // record for later.
  EXPECT_EQ(link->Send(protocol::kPing, "12345678").error().message(), "not linked");
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  EXPECT_EQ(owner.States().front().phase, kConnecting);
  EXPECT_EQ(owner.States().back().path, kPathDirect);
  ASSERT_TRUE(owner.Wait([&] { return owner.HasRecord(protocol::kHello); }));
  // Pongs give a round trip.
  ASSERT_TRUE(base::Eventually([&] { return link->Readout().rtt_ms > 0; })) << "no round trip";
  EXPECT_EQ(link->Readout().path, kPathDirect);
  // The store heard of the link and of the host's information.
  auto stored = viewer_->Host(entry.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_address, Address());
  EXPECT_NE(stored->last_linked, base::Time{});
  EXPECT_EQ(stored->os, "linux");
  // The payload is 16 bytes under 32 MiB (33,554,432 - 16 = 33,554,416) and is still refused, so
  // the limit covers what the record adds to its payload too.
  EXPECT_EQ(link->Send(protocol::kPing, std::string(33'554'416, 'x')).error().message(),
            "a record over the protocol's 32 MiB");
  link->Stop(true);
  const size_t seen = owner.States().size();
  // Stopping a link that was online reports offline to the owner once.
  EXPECT_EQ(owner.offline, 1);
  EXPECT_EQ(owner.States().size(), seen);  // nothing after Stop
}

TEST_F(ViewerLink, ForgottenHostFailsForGood) {
  StartHost();
  Owner owner;
  // The id has the right shape but was never saved in the viewer's store, so the link fails for
  // good without any retries.
  auto link = Link::New(std::string(32, 'a'), *viewer_, owner, FastOptions());
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kFailed));
  const auto s = owner.States().back();
  EXPECT_EQ(s.message, "This computer was forgotten. Pair it again.");
  EXPECT_TRUE(s.repair);
  link->Stop(false);
}

TEST_F(ViewerLink, ThirdRefusalFailsWithRepair) {
  StartHost();
  const Host entry = Paired(false);  // the host never heard of this viewer
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, FastOptions());
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kFailed));
  const auto states = owner.States();
  const std::string text = "That computer doesn't know this one any more. Pair again.";
  // The link starts with a plain connecting state. The first refusal keeps it connecting but adds
  // the text, the second turns it to relinking, and the third fails it with repair set: 1 + 3 = 4
  // states.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[1], (LinkState{"connecting", text, "", false}));
  EXPECT_EQ(states[2], (LinkState{"relinking", text, "", false}));
  EXPECT_EQ(states[3], (LinkState{"failed", text, "", true}));
  link->Stop(false);
}

TEST_F(ViewerLink, TheHostsGoodbyeEndsTheLink) {
  StartHost();
  const Host entry = Paired();
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, FastOptions());
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  // The viewer can be online a moment before the host counts the link. Pausing too early could
  // find no link to say goodbye to.
  ASSERT_TRUE(base::Eventually([&] { return !host_->Linked().empty(); }));
  host_->SetPaused(true);
  ASSERT_TRUE(owner.WaitPhase(kEnded));
  EXPECT_EQ(owner.States().back().message, "Quillmere is paused on this computer. Resume it there.");
  link->Stop(false);
}

TEST_F(ViewerLink, RelinksWhenTheCarrierDrops) {
  StartHost();
  const Host entry = Paired();
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, FastOptions());
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  auto devices = data_.store().Devices();
  ASSERT_EQ(devices.size(), 1u);
  // The viewer is online once its finished frame is written; the host counts the link a little later.
  ASSERT_TRUE(base::Eventually([&] { return !host_->Linked().empty(); }));
  // Drops the carrier without a goodbye, so the link comes back by itself, unlike after the pause
  // in the test above.
  host_->Unlink(devices[0].id);
  ASSERT_TRUE(owner.Wait([&] { return owner.online.size() == 2; }));
  bool reconnecting = false;
  // The relinking state has already passed by the time the link is online again, so the whole
  // history is searched.
  for (const auto& s : owner.States()) reconnecting |= s.phase == kRelinking && s.message == "Reconnecting…";
  EXPECT_TRUE(reconnecting);
  link->Stop(false);
}

TEST_F(ViewerLink, StopEndsTheWaitBeforeTheNextAttempt) {
  StartHost();
  Host entry = Paired();
  entry.addresses.clear();  // nothing to try: every attempt fails at once
  ASSERT_TRUE(viewer_->Save(entry));
  LinkOptions o = FastOptions();
  // With waits of an hour, the test can finish soon only if Stop interrupts the wait instead of
  // sitting it out.
  o.timings.backoff_unit = 1h;
  o.timings.backoff_most = 1h;
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, o);
  link->Start();
  // The second failure waits an hour before the third attempt.
  ASSERT_TRUE(owner.WaitPhase(kRelinking));
  link->Stop(false);
  const auto states = owner.States();
  // The plain connecting state, connecting again after the first failure, and relinking after the
  // second. A third attempt would have added another.
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(states.back().message, "The computer didn't answer.");
}

TEST_F(ViewerLink, BackoffTable) {
  // The first failure retries at once. From the second the wait doubles, 250 ms, 500 ms, 1 s, 2 s,
  // and the sixth would reach 4 s but is held at 3 s. The entry for 40 checks that the doubling
  // doesn't overflow at high counts.
  const std::pair<int, base::Duration> table[] = {{0, 0ms},   {1, 0ms},  {2, 250ms}, {3, 500ms},
                                                  {4, 1s},    {5, 2s},   {6, 3s},    {40, 3s}};
  for (const auto& [n, want] : table) EXPECT_EQ(Backoff(n), want) << n;
}

TEST_F(ViewerLink, LinkStateJson) {
  // An empty message or path and a false repair are left out of the JSON instead of being written
  // as empty values.
  EXPECT_EQ(base::WriteJson((LinkState{"online", "", "relay", false}).ToJson()), R"({"path":"relay","phase":"online"})");
  EXPECT_EQ(base::WriteJson((LinkState{"failed", "Gone.", "", true}).ToJson()),
            R"({"message":"Gone.","phase":"failed","repair":true})");
}

// ---- The race

class ViewerRace : public HostAndViewer {
 protected:
  RaceOptions Options(std::vector<std::string> direct, const Host& entry) {
    RaceOptions o;
    o.direct = std::move(direct);
    o.relay_delay = 300ms;
    o.timeout = 5s;
    auto key = *base::HexDecode(entry.key);
    auto id = *base::HexDecode(entry.id);
    wire::DeviceId expect{};
    // The decoded id must be no longer than a DeviceId, because the copy does not check the room
    // in expect.
    std::copy(id.begin(), id.end(), expect.begin());
    const wire::DeviceId device = viewer_->DeviceID();
    // A function that makes a handshake, so a race over several addresses can have one for each
    // connection. It captures copies, as it is called after Options has returned.
    o.handshake = [key, device, expect] { return ClientHandshake::Known(key, device, expect); };
    return o;
  }
  base::TaskGroup tasks_;
};

TEST_F(ViewerRace, FirstPathThatWorksWins) {
  StartHost();
  const Host entry = Paired();
  // The dead address stands first in the list, so its failure must not end the race while another
  // address can still succeed.
  auto won = Race(base::Context::Background(), Options({DeadAddress(), Address()}, entry), tasks_);
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(won->address, Address());
  EXPECT_FALSE(won->relayed);
  (void)won->f->Close();
}

TEST_F(ViewerRace, FailuresAndTheirWords) {
  StartHost();
  const Host entry = Paired();
  // No direct address and no relay is answered with the same words as a timeout, while FirstTCP
  // has its own error for an empty list.
  auto none = Race(base::Context::Background(), Options({}, entry), tasks_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "The computer didn't answer.");

  auto dead = Race(base::Context::Background(), Options({DeadAddress()}, entry), tasks_);
  ASSERT_FALSE(dead);
  EXPECT_EQ(Friendly(dead.error()), "The computer isn't reachable.");

  // A refusal outweighs a dead address that reported first.
  Host stranger = entry;
  auto o = Options({DeadAddress(), Address()}, stranger);
  // A made-up key and device id that the host doesn't have, so the live address answers with a
  // refusal while the dead one gives a connection error.
  o.handshake = [&] { return ClientHandshake::Known(std::vector<uint8_t>(32, 1), wire::DeviceId{7}, std::nullopt); };
  auto refused = Race(base::Context::Background(), o, tasks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Friendly(refused.error()), "That computer doesn't know this one any more. Pair again.");
}

TEST_F(ViewerRace, PickErrorOrder) {
  const base::Error timeout = base::ErrTimeout();
  const base::Error reset = base::Error::FromErrno(ECONNRESET, "read");
  EXPECT_EQ(PickError({}).message(), "The computer didn't answer.");
  EXPECT_EQ(PickError({timeout}).message(), "The computer didn't answer.");
  // A concrete connection error outranks a timeout, whatever came first, and the next check shows
  // a refusal outranking the connection error. With nothing to choose from, the result reads as a
  // timeout.
  EXPECT_EQ(Friendly(PickError({timeout, reset})), "The computer isn't reachable.");
  EXPECT_EQ(PickError({reset, Refused(1)}).message(), Refused(1).message());
  EXPECT_EQ(Friendly(timeout), "The computer didn't answer.");
  EXPECT_EQ(Friendly(base::Error()), "");
  EXPECT_EQ(Friendly(ErrNoAddress()), "No address to try.");
}

TEST_F(ViewerRace, FirstTCP) {
  StartHost();
  auto none = FirstTCP(base::Context::Background(), {}, 1s, tasks_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No address to try.");
  auto first = FirstTCP(base::Context::Background(), {DeadAddress(), Address()}, 3s, tasks_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->address, Address());
  (void)first->f->Close();
  auto dead = FirstTCP(base::Context::Background(), {DeadAddress()}, 3s, tasks_);
  ASSERT_FALSE(dead);
  EXPECT_EQ(Friendly(dead.error()), "The computer isn't reachable.");
}

// ---- Pairing

class ViewerPair : public HostAndViewer {
 protected:
  static base::Json Intro() { return base::Json{{"client", "linux"}, {"name", "Desk"}, {"pairOnly", true}}; }
};

TEST_F(ViewerPair, PairsByCodeInEitherModeThenLinks) {
  StartHost();
  for (bool cpace : {false, true}) {
    // Pairing is opened again for each mode, and the code is read after that, so each round uses
    // the code that is current.
    ASSERT_TRUE(data_.store().OpenPairing(15min));
    auto target = ParsePairInput(Address());
    ASSERT_TRUE(target);
    target->cpace = cpace;
    std::string code = data_.store().Code();
    // Puts in the dash as a person would type it, ABCD-2345 for ABCD2345. Pair has to normalise
    // the code before it derives anything from it.
    code.insert(4, "-");
    auto entry = Pair(base::Context::Background().WithTimeout(30s), *viewer_, code, Intro, *target);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->id, data_.store().HostIDHex());
    EXPECT_EQ(entry->name, "Studio PC");
    EXPECT_EQ(entry->last_address, Address());
    // addresses holds bare hosts, with the port kept apart, while last_address is the host and
    // port that worked.
    EXPECT_EQ(entry->addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(entry->key.size(), 64u);
    auto stored = viewer_->Host(entry->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->key, entry->key);
    EXPECT_NE(stored->last_linked, base::Time{});
    // The introduction reached the host before the carrier closed; its store takes it a moment later.
    std::optional<store::Device> device;
    // device keeps the result of the last poll, so the checks below look at the same record that
    // ended the wait.
    EXPECT_TRUE(base::Eventually([&] {
      device = data_.store().Device(viewer_->DeviceID());
      return device && device->kind == "linux";
    }));
    ASSERT_TRUE(device) << cpace;
    EXPECT_EQ(device->name, "Desk");
    EXPECT_EQ(device->kind, "linux");
  }
  Owner owner;
  // Links with what the second pairing left in the store, which shows that pairing again leaves a
  // usable entry.
  auto link = Link::New(data_.store().HostIDHex(), *viewer_, owner, FastOptions());
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  link->Stop(false);
}

TEST_F(ViewerPair, RefusalsChangeNothing) {
  StartHost();
  auto target = ParsePairInput(Address());
  ASSERT_TRUE(target);
  target->cpace = true;
  // The code is well formed, so the refusal comes from the host, where pairing hasn't been opened
  // yet.
  auto closed = Pair(base::Context::Background().WithTimeout(30s), *viewer_, "ABCD2345", Intro, *target);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), PairingNotOpen("", ""));
  // With a name and system in the target, as a pairing link can supply, the same refusal names the
  // computer and the command to run there.
  target->os = "linux";
  target->name = "Box";
  closed = Pair(base::Context::Background().WithTimeout(30s), *viewer_, "ABCD2345", Intro, *target);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Pairing isn't open on Box. Run quillmere-host pair there, then try again.");

  ASSERT_TRUE(data_.store().OpenPairing(15min));
  std::string wrong = data_.store().Code();
  // Swaps the last character for another valid one, 2 for 3 and anything else for 2. The code
  // stays well formed and is sure to differ from the real one.
  wrong[7] = wrong[7] == '2' ? '3' : '2';
  auto bad = Pair(base::Context::Background().WithTimeout(30s), *viewer_, wrong, Intro, *target);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "That code didn't match. A new code is up on the computer now: try that one.");
  EXPECT_TRUE(viewer_->Hosts().empty());

  // Six characters remain without the dash, so the code is refused for its length.
  auto short_code = Pair(base::Context::Background(), *viewer_, "ABC-123", Intro, *target);
  EXPECT_EQ(short_code.error().message(), "The code has 8 characters, like ABCD-1234.");
  PairTarget nowhere;
  auto no_address = Pair(base::Context::Background(), *viewer_, "ABCD2345", Intro, nowhere);
  EXPECT_EQ(no_address.error().message(), "No address to try.");
}

TEST(PairInput, LinksAndAddresses) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string room(64, 'e');
  // Each row gives the input, the error or "" for success, and the target in the order id, name,
  // addresses, port, code, room, os, cpace. Links are lenient where typed addresses are not: p=0
  // or p=70000 falls back to 52701, an id one digit short is dropped, and an unreadable address is
  // skipped, but a typed port of 0 is an error. The first of two c values wins.
  struct Case {
    std::string input;
    std::string error;
    PairTarget want;
  } cases[] = {
      {"", "Type an address or paste a pairing link.", {}},
      {"PEMBERLOCK://pair?a=10.0.0.2&c=abcd-2345", "", {"", "", {"10.0.0.2"}, 52701, "ABCD2345", "", "", false}},
      {"pemberlock://PAIR?a=10.0.0.2", "That isn't a Quillmere pairing link.", {}},
      {"pemberlock://other?a=10.0.0.2", "That isn't a Quillmere pairing link.", {}},
      {"pemberlock://pair?n=x", "That pairing link has no address in it.", {}},
      {"pemberlock://pair?a=10.0.0.2&p=0", "", {"", "", {"10.0.0.2"}, 52701, "", "", "", false}},
      {"pemberlock://pair?a=10.0.0.2&p=70000", "", {"", "", {"10.0.0.2"}, 52701, "", "", "", false}},
      {"pemberlock://pair?a=10.0.0.2&p=60000&id=" + id.substr(1), "", {"", "", {"10.0.0.2"}, 60000, "", "", "", false}},
      {"pemberlock://pair?r=" + room + "&id=" + id + "&n=Studio%20PC&o=windows&m=1,%202", "",
       {id, "Studio PC", {}, 52701, "", room, "windows", true}},
      {"pemberlock://pair?a=%2010.0.0.2%20,bad%20text,fe80::1%25eth0&m=12", "",
       {"", "", {"10.0.0.2", "fe80::1%eth0"}, 52701, "", "", "", false}},
      {"pemberlock://pair?a=10.0.0.2&c=lo0u-1234&c=zzzz", "", {"", "", {"10.0.0.2"}, 52701, "100V1234", "", "", false}},
      {"[fe80::1]:60000", "", {"", "", {"fe80::1"}, 60000, "", "", "", false}},
      {"fe80::1", "", {"", "", {"fe80::1"}, 52701, "", "", "", false}},
      {"studio.local:0", "That port isn't right.", {}},
      {"studio.local:x", "That port isn't right.", {}},
      {"studio.local", "", {"", "", {"studio.local"}, 52701, "", "", "", false}},
      {"bad host!", "That isn't an address.", {}},
  };
  for (const auto& c : cases) {
    auto t = ParsePairInput(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.input;
      EXPECT_EQ(t.error().message(), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(t) << c.input << ": " << t.error().message();
    // Compares the whole target, so a field that should have stayed at its default fails the row
    // as well.
    EXPECT_EQ(*t, c.want) << c.input;
  }
}

TEST(PairInput, CodesMethodsAndRelayAddresses) {
  // Look-alikes are folded and the dash is dropped: l becomes 1, o becomes 0 and u becomes V, so
  // ab1l-o0u2 gives AB1100V2.
  EXPECT_EQ(NormalizeCode("ab1l-o0u2"), "AB1100V2");
  EXPECT_EQ(NormalizeCode("abc"), "");
  EXPECT_TRUE(PairsWithCPace("1, 2"));
  // The methods are a comma-separated list, so 12 is one unknown method and not 1 and 2.
  EXPECT_FALSE(PairsWithCPace("12"));
  const std::string hex(64, 'a');
  EXPECT_EQ(CleanRelayURL(" wss://relay.example:8443/base/v1/phone/" + hex + " "),
            "wss://relay.example:8443/base/v1/phone/" + hex);
  // Cleaning accepts a ws address; it checks the form and does not ask for encryption.
  EXPECT_EQ(CleanRelayURL("ws://relay.example/v1/phone/" + hex), "ws://relay.example/v1/phone/" + hex);
  // In turn: a room of 63 digits, a query after the room, and a scheme that isn't a WebSocket one.
  for (const std::string& bad : {"wss://relay.example/v1/phone/" + hex.substr(1),
                                 "wss://relay.example/v1/phone/" + hex + "?x=1", "https://relay.example/v1/phone/" + hex}) {
    EXPECT_EQ(CleanRelayURL(bad), "") << bad;
  }
  // A host's long text is matched without recursion.
  std::string deep = "wss://relay.example";
  // Adds 400,000 characters of path, enough to exhaust the stack of a matcher that recurses for
  // every character. The second check has no room at the end, so failing to match must be just as
  // harmless.
  for (int i = 0; i < 200'000; ++i) deep += "/a";
  EXPECT_EQ(CleanRelayURL(deep + "/v1/phone/" + hex), deep + "/v1/phone/" + hex);
  EXPECT_EQ(CleanRelayURL(deep + "/v1/phone/"), "");
}

}  // namespace
}  // namespace quillmere::viewer
