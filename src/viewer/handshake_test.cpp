/*
 * Plays a scripted host against the viewer's handshake and checks the outcome or the exact
 * sentence and error kind the user would get. RunAgainst puts the host on a thread at one end of a
 * framer pair and the client at the other, while a Script supplies the host's two frames.
 * Accepting scripts do the real key agreement, Raw ones send fixed bytes. The tables lean on the
 * order of checks in Keys, so reordering those changes which sentence is expected.
 */
#include "viewer/handshake.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/ecdh.h"
#include "net/wire/fake_framer.h"
#include "net/wire/handshake.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

const wire::DeviceId kDevice{1, 2, 3};
const wire::DeviceId kHostId{9, 9, 9, 9};
const wire::DeviceId kOtherId{8, 8};
const wire::Key32 kKey{5, 5, 5};

// One scripted host answer: the server hello and the finished frame it sends.
struct Script {
  // Builds the server hello and fills in the keys that finished is then called with. An answer
  // that leaves the keys alone makes finished work on blank ones.
  std::function<base::Bytes(const wire::ClientHello&, wire::Keys*)> answer;
  // The honest proof by default; a case that wants a broken one replaces this function.
  std::function<base::Bytes(const wire::Keys&)> finished = [](const wire::Keys& k) {
    return base::Bytes(k.server_finished.begin(), k.server_finished.end());
  };
};

// Runs one handshake to its end and returns the client's result. The script is used by reference
// from the host thread, which is joined before this returns.
base::Result<ClientHandshake::Outcome> RunAgainst(ClientHandshake& hs, const Script& s) {
  // The client end stays on this thread, and the other end is moved into the host's.
  auto [ours, theirs] = wire::FakeFramer::Pair();
  std::thread host([&, f = std::move(theirs)] {
    auto hello = f->ReadFrame();
    if (!hello) return;
    auto parsed = wire::ParseClientHello(*hello);
    if (!parsed) return;
    wire::Keys keys;
    (void)f->WriteFrame(s.answer(*parsed, &keys));
    (void)f->WriteFrame(s.finished(keys));
    (void)f->ReadFrame();  // until the client closes
  });
  auto out = hs.Run(*ours, 2s);
  (void)ours->Close();
  // The close above has to come first: the host's last read ends with it, and without it this join
  // would hang.
  host.join();
  return out;
}

Script Accepting(const wire::DeviceId& id, std::span<const uint8_t> psk) {
  // Copied because the script runs later, when a key passed as a temporary, such as the result of
  // CodePSK, is gone.
  const base::Bytes key(psk.begin(), psk.end());
  return {[id, key](const wire::ClientHello& h, wire::Keys* keys) {
    auto a = wire::AgreeWith(h, id, key, {});
    *keys = a->keys;
    return a->server_hello;
  }};
}

// The keys are left untouched, so this suits answers the client turns down before it looks at the
// proof.
Script Raw(base::Bytes answer) {
  return {[answer](const wire::ClientHello&, wire::Keys*) { return answer; }};
}

// Status 0 means accepted, so with 0 this gives an answer that gets past the status check but has
// no usable key in it.
base::Bytes Refusal(uint8_t status, const wire::DeviceId& id) { return wire::ServerHello(status, id); }

TEST(ClientHandshake, ModeZeroAgainstAHostThatKnowsTheKey) {
  auto hs = ClientHandshake::Known(kKey, kDevice, kHostId);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->hello().size(), wire::kHelloSize);
  auto out = RunAgainst(*hs, Accepting(kHostId, kKey));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->host_id, kHostId);
}

TEST(ClientHandshake, AnswersAndTheirErrors) {
  base::Bytes short22 = Refusal(0, kHostId);
  // Just long enough for the magic, the status and the host id. It passes those checks and fails
  // on the full size; one byte less fails at the first check.
  short22.resize(22);
  struct Case {
    std::string what;
    Script script;
    std::optional<wire::DeviceId> expect;
    std::string text;
    // Minus one stands for an error without a RefusedError, since a status is a uint8_t and cannot
    // be negative.
    int refused = -1;
  } cases[] = {
      {"22 bytes", Raw(short22), kHostId, "That isn't a Quillmere computer."},
      {"21 bytes", Raw(base::Bytes(short22.begin(), short22.begin() + 21)), kHostId, "That isn't a Quillmere computer."},
      {"not PBLK", Raw(base::Bytes(119, 'x')), kHostId, "That isn't a Quillmere computer."},
      {"refused", Raw(Refusal(1, kHostId)), kHostId, "That computer doesn't know this one any more. Pair again.", 1},
      {"another's refusal", Raw(Refusal(1, kOtherId)), kHostId, "A different computer answered at that address."},
      {"status 3", Raw(Refusal(3, kHostId)), kHostId, "Update Quillmere on both computers.", 3},
      {"status 7", Raw(Refusal(7, kHostId)), kHostId, "That computer refused the link (7).", 7},
      {"status 2", Raw(Refusal(2, kHostId)), kHostId,
       "Pairing isn't open on that computer. In Quillmere there, click Open pairing (on Linux, run quillmere-host "
       "pair), then try again.",
       2},
      {"no point", Raw([] {
         base::Bytes b = Refusal(0, kHostId);
         b[22] = 4;  // 97 zero bytes: no key
         return b;
       }()),
       kHostId, "That isn't a Quillmere computer."},
      {"proof short", {Accepting(kHostId, kKey).answer, [](const wire::Keys& k) {
                         // Correct bytes but one too few, so a check that compared just what
                         // arrived would let it through.
                         return base::Bytes(k.server_finished.begin(), k.server_finished.end() - 1);
                       }},
       kHostId, "That computer's identity changed. Pair again."},
      {"proof changed", {Accepting(kHostId, kKey).answer, [](const wire::Keys& k) {
                           base::Bytes b(k.server_finished.begin(), k.server_finished.end());
                           // One flipped bit in the eighth byte, with the length left right, so
                           // the comparison of contents has to catch it.
                           b[7] ^= 1;
                           return b;
                         }},
       kHostId, "That computer's identity changed. Pair again."},
      {"wrong key", Accepting(kHostId, wire::Key32{6}), kHostId, "That computer's identity changed. Pair again."},
  };
  for (auto& c : cases) {
    // A handshake of its own for each case, since a run changes its state. All are mode 0, so a
    // failed proof reads as a changed identity and not as a wrong code.
    auto hs = ClientHandshake::Known(kKey, kDevice, c.expect);
    ASSERT_TRUE(hs);
    auto out = RunAgainst(*hs, c.script);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message(), c.text) << c.what;
    const auto* r = out.error().As<RefusedError>();
    // Also checks the cases that are no refusals: another computer's refusal must not carry a
    // status, or the caller would count it against this host.
    EXPECT_EQ(r ? r->status : -1, c.refused) << c.what;
  }
}

TEST(ClientHandshake, PairingModes) {
  const std::string code = "ABCD2345";
  // Mode 1: the pre-shared key of the code; a bare address takes any host id.
  auto one = ClientHandshake::Pairing(code, false, kDevice, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->mode(), 1);
  auto out = RunAgainst(*one, Accepting(kOtherId, wire::CodePSK(code)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->host_id, kOtherId);

  auto wrong = ClientHandshake::Pairing(code, false, kDevice, std::nullopt);
  // The host's code differs in the last character alone. Its hello is well formed, so the mismatch
  // first shows in the proof.
  auto bad = RunAgainst(*wrong, Accepting(kOtherId, wire::CodePSK("ABCD2346")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "That code didn't match. A new code is up on the computer now: try that one.");
  ASSERT_TRUE(bad.error().As<BadProofError>());
  // Set for both code modes; it picks the sentence about a new code over the one about a changed
  // identity.
  EXPECT_TRUE(bad.error().As<BadProofError>()->pairing);

  // Mode 2 sends its share; a host answering with a low-order share fails the proof.
  auto two = ClientHandshake::Pairing(code, true, kDevice, std::nullopt);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->mode(), 2);
  EXPECT_EQ(two->hello().size(), wire::kCPaceHelloSize);
  // The hello itself is accepted, as no host id is expected here. The failure has to come out as a
  // failed proof, the same kind as for a wrong code, not as an error of its own.
  Script low{[](const wire::ClientHello& h, wire::Keys* keys) {
    auto a = wire::AgreeWith(h, kHostId, wire::Key32{}, wire::Key32{});  // an all-zero share
    *keys = a->keys;
    return a->server_hello;
  }};
  auto lowered = RunAgainst(*two, low);
  ASSERT_FALSE(lowered);
  ASSERT_TRUE(lowered.error().As<BadProofError>());
}

TEST(ClientHandshake, EveryHandshakeIsFresh) {
  // Same code and same device on both sides, so a difference can come from fresh randomness alone.
  auto a = ClientHandshake::Pairing("ABCD2345", true, kDevice, std::nullopt);
  auto b = ClientHandshake::Pairing("ABCD2345", true, kDevice, std::nullopt);
  ASSERT_TRUE(a && b);
  // The key, the random part and the share all differ.
  auto part = [](const base::Bytes& h, size_t at, size_t n) { return base::Bytes(h.begin() + at, h.begin() + at + n); };
  EXPECT_NE(part(a->hello(), 22, 65), part(b->hello(), 22, 65));
  EXPECT_NE(part(a->hello(), 87, 32), part(b->hello(), 87, 32));
  // The key takes bytes 22 to 86 and the random part 87 to 118, so the share starts at 119. It
  // needs a mode 2 hello, which is why both are built with cpace on.
  EXPECT_NE(part(a->hello(), 119, 32), part(b->hello(), 119, 32));
}

TEST(ClientHandshake, PairingNotOpenWords) {
  struct Case {
    std::string name, kind, text;
  } cases[] = {
      {"  Studio ", "mac", "Pairing isn't open on Studio. In Quillmere on that Mac, click Open pairing, then try again."},
      {"", "mac", "Pairing isn't open on that Mac. In Quillmere on that Mac, click Open pairing, then try again."},
      {"", "linux", "Pairing isn't open on that computer. Run quillmere-host pair there, then try again."},
      {"Box", "", "Pairing isn't open on Box. In Quillmere there, click Open pairing (on Linux, run quillmere-host "
                  "pair), then try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(PairingNotOpen(c.name, c.kind), c.text);
}

}  // namespace
}  // namespace quillmere::viewer
