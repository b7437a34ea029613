/*
 * Checks framing, key derivation, sealing and posting, the last against a fake relay on the local
 * machine. PhoneOpens plays the receiving side with the same Keys, so a sealed note is judged by
 * whether it opens again. The Post tests look both at the request the fake recorded and at the
 * details on the error, since MayHaveArrived depends on those.
 */
#include "net/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/json.h"
#include "net/mailbox/fake_mailbox_test.h"
#include "core/crypto/gcm.h"
#include "core/crypto/hash.h"

namespace quillmere::mailbox {
namespace {

using testing::FakeMailbox;

// The fill byte picks the device: equal fills give the same mailbox, different ones stand for
// different phones.
base::Bytes DeviceKey(uint8_t fill = 7) { return base::Bytes(32, fill); }

// What the phone does with its device key: open the note in its mailbox.
base::Result<base::Bytes> PhoneOpens(std::span<const uint8_t> device_key, const std::string& id,
                                     const std::string& note) {
  auto keys = Keys(device_key);
  if (!keys) return base::Fail(keys.error());
  auto raw = base::Base64Decode(note);
  if (!raw) return base::Fail(raw.error());
  // Taking the first 12 bytes of a shorter span would be undefined behaviour.
  if (raw->size() < crypto::kGcmNonceSize) return base::Fail("short");
  auto gcm = crypto::Aes256Gcm::New(keys->seal);
  if (!gcm) return base::Fail(gcm.error());
  // Uses the id passed in, not the derived keys->id, so that a test can offer a wrong one with the
  // right key.
  return gcm->Open(std::span(*raw).first(crypto::kGcmNonceSize), std::span(*raw).subspan(crypto::kGcmNonceSize),
                   base::AsBytes(id));
}

// A note's frame without its fill, read back.
base::Json Opened(const std::string& note) {
  // The last character that is not a space is the closing brace, so spaces inside string values
  // are kept.
  const size_t end = note.find_last_not_of(' ');
  return base::Json::parse(note.substr(0, end + 1));
}

TEST(Mailbox, TheNoteFrameFillsToWholeBlocksUpTo4096Bytes) {
  // These are 27 bytes, so a pad of 485 x's makes an object of exactly 512.
  const size_t bare = std::string(R"({"kind":"k","pad":"","v":1})").size();
  struct Case {
    size_t length;  // of the object before the fill
    size_t want;    // 0: refused
  };
  // Both sides of each edge: 512 needs no fill, 513 takes a second block, 4096 is the limit and
  // 4097 is one past it.
  for (const Case& c : std::vector<Case>{{512, 512}, {513, 1024}, {4096, 4096}, {4097, 0}}) {
    auto note = Frame("k", base::Json{{"pad", std::string(c.length - bare, 'x')}});
    if (c.want == 0) {
      ASSERT_FALSE(note) << c.length;
      EXPECT_EQ(note.error().message(), "a note of 4097 bytes is too big");
      continue;
    }
    ASSERT_TRUE(note) << c.length;
    EXPECT_EQ(note->size(), c.want) << c.length;
    // The pad holds no spaces, so the first space marks where the fill starts: right behind the
    // object, or nowhere when the object fills its blocks exactly.
    EXPECT_EQ(note->find_first_of(' '), note->size() == c.length ? std::string::npos : c.length) << c.length;
  }
  // "v" and "kind" are the frame's, whatever the caller put there; <, > and & stay as they are.
  EXPECT_EQ(Opened(*Frame("x", base::Json{{"kind", "other"}, {"v", 9}, {"t", "<a&b>"}})).dump(),
            R"({"kind":"x","t":"<a&b>","v":1})");
}


TEST(Mailbox, Keys) {
  auto a = Keys(DeviceKey());
  auto b = Keys(DeviceKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->id.size(), 64u);
  EXPECT_EQ(a->id, base::HexEncode(crypto::Sha256({a->read})));
  EXPECT_NE(a->seal, a->read);
  // The derivation is HKDF-SHA256 with the system's salt and the two infos.
  base::Bytes want(32);
  // Salt and info are spelled out here rather than shared with the code, so a change to either
  // fails the test instead of passing unnoticed.
  ASSERT_TRUE(crypto::HkdfSha256(DeviceKey(), base::AsBytes("quillmere-courier/v2"), base::AsBytes("seal"), want));
  EXPECT_EQ(a->seal, want);
  EXPECT_NE(Keys(DeviceKey(8))->id, a->id);
  // Empty, one byte short and one byte long: the length must match exactly, with no cutting or
  // filling.
  for (size_t n : {0, 31, 33}) {
    auto bad = Keys(base::Bytes(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "a device key has 32 bytes");
  }
}

TEST(Mailbox, SealedNotes) {
  // Lengths 0, 1 and 2 seal to 28, 29 and 30 bytes, which covers each remainder of base64's groups
  // of three; 4096 is the largest note.
  for (size_t n : {0, 1, 2, 3, 100, 4096}) {
    const base::Bytes plain(n, 'p');
    auto sealed = Seal(DeviceKey(), plain);
    ASSERT_TRUE(sealed);
    // 28 is the 12-byte nonce plus the 16-byte tag, and the 2 rounds up to whole groups: n = 0
    // gives 4 * 10 = 40 characters, n = 4096 gives 4 * 1375 = 5500.
    EXPECT_EQ(sealed->note.size(), 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(sealed->id, Keys(DeviceKey())->id);
    auto opened = PhoneOpens(DeviceKey(), sealed->id, sealed->note);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain);
    std::string other = sealed->id;
    // Changes one digit and leaves it valid hex. The key is still right, so opening can fail only
    // because the id is bound into the seal.
    other[10] = other[10] == '0' ? '1' : '0';
    EXPECT_FALSE(PhoneOpens(DeviceKey(), other, sealed->note)) << n;
    // The reverse: the right id with another device's key.
    EXPECT_FALSE(PhoneOpens(DeviceKey(9), sealed->id, sealed->note)) << n;
  }
  EXPECT_EQ(Seal(DeviceKey(), {})->note.size(), 40u);
  // Equal texts must not look equal at the relay; the random nonce sees to that.
  EXPECT_NE(Seal(DeviceKey(), base::AsBytes("same"))->note, Seal(DeviceKey(), base::AsBytes("same"))->note);
}

TEST(Mailbox, Fits) {
  EXPECT_TRUE(Fits(base::Bytes(4096)));
  auto big = Fits(base::Bytes(4097));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "a note of 4097 bytes is too big");
}

TEST(Mailbox, PostsTheSealedNote) {
  FakeMailbox box;
  const std::string room(64, 'e'), secret(64, 's');
  struct Case {
    std::string base;
    bool quiet, maybe;
    // The exact members of the body: a flag that is false must be missing, not sent as false.
    std::vector<std::string> keys;
  } cases[] = {
      {box.base(), false, false, {"note", "wake"}},
      {"wss://127.0.0.1:" + std::to_string(box.port()), true, true, {"maybe", "note", "quiet", "wake"}},
      {box.base(), true, false, {"note", "quiet", "wake"}},
  };
  for (const auto& c : cases) {
    Relay relay{relayaddr::New({c.base}), room, secret, testing::TestClient()};
    ASSERT_TRUE(relay.Post(base::Context::Background(), "dev-1", DeviceKey(), base::AsBytes("hello phone"), c.quiet,
                           c.maybe));
    std::lock_guard lock(box.mu);
    const auto& r = box.requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/mailbox/" + room + "/" + Keys(DeviceKey())->id);
    EXPECT_EQ(r.Header("X-Pemberlock-Key"), relayaddr::AccessKey());
    EXPECT_EQ(r.Header("X-Room-Secret"), secret);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "quillmere-host");
    auto body = base::ParseJson(r.body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body->items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ((*body)["wake"], "dev-1");
    // Opened with an id derived afresh from the device key, as a phone would have it, not with one
    // taken from the request.
    auto opened = PhoneOpens(DeviceKey(), Keys(DeviceKey())->id, (*body)["note"].get<std::string>());
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::AsText(*opened), "hello phone");
  }
}

// Goes through the ways a post can fail and what each says about arrival: refused by the relay,
// never sent, and sent without an answer in time.
TEST(Mailbox, Failures) {
  FakeMailbox box;
  box.Queue({{404, "Not Found"}});
  Relay relay{relayaddr::New({box.base()}), std::string(64, 'e'), "s", testing::TestClient()};
  auto refused = relay.Post(base::Context::Background(), "d", DeviceKey(), base::AsBytes("x"), false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the relay answered 404 Not Found");
  ASSERT_NE(Refused(refused.error()), nullptr);
  EXPECT_EQ(Refused(refused.error())->status, "404 Not Found");
  EXPECT_FALSE(MayHaveArrived(refused.error()));

  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; closing the acceptor afterwards leaves an address
  // where connections are refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  testing::Logs logs;
  struct Case {
    std::string what;
    std::vector<std::string> bases;
    // The refused connection leaves this empty because its text comes from the system.
    std::string message;  // empty: any
    bool may_have_arrived;
  } cases[] = {
      {"refused connection", {dead}, "", false},
      {"plain remote base", {"http://relay.example"}, "http://relay.example is not encrypted", false},
      {"no base", {}, "no relay address", false},
      {"bad key", {box.base()}, "a device key has 32 bytes", false},
  };
  for (const auto& c : cases) {
    Relay r{relayaddr::New(c.bases), std::string(64, 'e'), "s", testing::TestClient()};
    // A key of 31 bytes fails while sealing, before any base is tried, although this case's base
    // would answer.
    auto st = r.Post(base::Context::Background(), "d", c.what == "bad key" ? base::Bytes(31) : DeviceKey(),
                     base::AsBytes("x"), false, false);
    ASSERT_FALSE(st) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(MayHaveArrived(st.error()), c.may_have_arrived) << c.what;
  }
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged |= l == "relay: http://relay.example is not encrypted: the room secret and notes go only over https";
  }
  EXPECT_TRUE(logged);

  // A request that went out and got no answer in time may have arrived.
  box.Queue({{200, "OK", std::chrono::milliseconds(400)}});
  // The client gives up after 150 ms while the answer takes 400 ms, so the request is out but its
  // fate unknown.
  Relay slow{relayaddr::New({box.base()}), std::string(64, 'e'), "s", testing::TestClient(std::chrono::milliseconds(150))};
  auto st = slow.Post(base::Context::Background(), "d", DeviceKey(), base::AsBytes("x"), false, false);
  ASSERT_FALSE(st);
  // Unreachable does not mean undelivered: this error is both unreachable and possibly arrived.
  EXPECT_TRUE(relayaddr::IsUnreachable(st.error()));
  EXPECT_TRUE(MayHaveArrived(st.error()));
}

}  // namespace
}  // namespace quillmere::mailbox
