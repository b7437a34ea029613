/*
 * Runs the client's half of the link handshake over a framer and turns each way it can fail into
 * an error that callers can tell apart. Known or Pairing builds the hello, Run sends it and reads
 * two frames, and Keys judges the first of them before the second, the host's proof, is checked.
 * The order of the checks decides which error the user sees. Refusals and failed proofs carry a
 * detail object, and the two fixed errors are shared sentinels.
 */
#include "viewer/handshake.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/crypto/ecdh.h"

namespace quillmere::viewer {

// The status travels along as a RefusedError, so callers branch on the number and not on the
// sentence.
base::Error Refused(uint8_t status) {
  std::string text;
  switch (status) {
    case wire::kRefusedUnknownDevice:
      text = "That computer doesn't know this one any more. Pair again.";
      break;
    case wire::kRefusedPairing:
      text = PairingNotOpen("", "");
      break;
    case wire::kRefusedVersion:
      text = "Update Quillmere on both computers.";
      break;
    default:
      text = base::Sprintf("That computer refused the link (%d).", status);
  }
  return base::Error(std::move(text)).WithDetail(std::make_shared<RefusedError>(status));
}

base::Error BadProof(bool pairing) {
  return base::Error(pairing ? "That code didn't match. A new code is up on the computer now: try that one."
                             : "That computer's identity changed. Pair again.")
      .WithDetail(std::make_shared<BadProofError>(pairing));
}

const base::Error& ErrDifferentComputer() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error& e =
      *new base::Error(base::Error::Sentinel("A different computer answered at that address."));
  return e;
}

const base::Error& ErrNotQuillmere() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("That isn't a Quillmere computer."));
  return e;
}

// Spaces around the name are trimmed first, so a name of blanks counts as no name and gets the
// general wording.
std::string PairingNotOpen(std::string_view name, std::string_view kind) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const std::string shown = name.empty() ? "that computer" : std::string(name);
  if (kind == "mac") {
    return "Pairing isn't open on " + (name.empty() ? std::string("that Mac") : std::string(name)) +
           ". In Quillmere on that Mac, click Open pairing, then try again.";
  }
  if (kind == "linux") return "Pairing isn't open on " + shown + ". Run quillmere-host pair there, then try again.";
  return "Pairing isn't open on " + shown +
         ". In Quillmere there, click Open pairing (on Linux, run quillmere-host pair), then try again.";
}

// Without an expected id, whichever host answers is accepted by id, and the proof alone decides.
base::Result<ClientHandshake> ClientHandshake::Known(std::span<const uint8_t> key, const wire::DeviceId& device,
                                                     std::optional<wire::DeviceId> expect) {
  auto inner = wire::ClientHandshake::KnownDevice(device, key);
  if (!inner) return base::Fail(inner.error());
  return ClientHandshake(std::move(*inner), expect);
}

base::Result<ClientHandshake> ClientHandshake::Pairing(std::string_view code, bool cpace,
                                                       const wire::DeviceId& device,
                                                       std::optional<wire::DeviceId> expect) {
  auto inner = cpace ? wire::ClientHandshake::WithCPace(device, code) : wire::ClientHandshake::WithCode(device, code);
  if (!inner) return base::Fail(inner.error());
  return ClientHandshake(std::move(*inner), expect);
}

base::Result<ClientHandshake::Outcome> ClientHandshake::Keys(std::span<const uint8_t> answer) {
  // The id fills bytes 6 to 21, so 22 bytes are the least that can be read below. A refusal needs
  // no more than that; the full size is asked for after the status.
  if (answer.size() <= 21 || base::AsText(answer.first(4)) != wire::kHelloMagic) return base::Fail(ErrNotQuillmere());
  Outcome out;
  std::memcpy(out.host_id.data(), answer.data() + 6, out.host_id.size());
  // Before the status: a refusal from another computer reads as that.
  if (expect_ && *expect_ != out.host_id) return base::Fail(ErrDifferentComputer());
  if (answer[5] != wire::kAccepted) return base::Fail(Refused(answer[5]));
  // A mode 2 answer has a size of its own, so the size to expect follows from the mode of our
  // hello.
  if (answer.size() != (mode() == wire::kModeCPace ? wire::kCPaceHelloSize : wire::kHelloSize)) {
    return base::Fail(ErrNotQuillmere());
  }
  // Bytes 22 to 86 hold the host's public key. One that does not decode is reported as not being a
  // Quillmere computer, before the inner handshake sees it.
  if (!crypto::DecodeP256(answer.subspan(22, 65))) return base::Fail(ErrNotQuillmere());
  if (auto st = inner_.ReadServerHello(answer, expect_); !st) return base::Fail(st.error());
  out.keys = inner_.keys();
  return out;
}

base::Result<ClientHandshake::Outcome> ClientHandshake::Run(wire::Framer& f, base::Duration limit) {
  (void)f.SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit));
  // Nothing but a hello comes before the keys: a stranger's big frame is refused.
  f.SetMaxFrame(wire::kHandshakeMaxFrame);
  if (auto st = f.WriteFrame(inner_.hello()); !st) return base::Fail(st.error());
  auto answer = f.ReadFrame();
  if (!answer) return base::Fail(answer.error());
  auto out = Keys(*answer);
  if (!out) return base::Fail(out.error());
  auto finished = f.ReadFrame();
  if (!finished) return base::Fail(finished.error());
  // A CPace share of low order leaves no schedule: the proof fails as for a wrong code.
  if (!inner_.CheckServerFinished(*finished)) return base::Fail(BadProof(mode() != wire::kModeKnownDevice));
  // Read again after the check, so the outcome holds the keys as they stand once the proof has
  // passed.
  out->keys = inner_.keys();
  // Reached on success alone: after a failure the small handshake limit is still set on the
  // framer.
  f.SetMaxFrame(0);
  return out;
}

}  // namespace quillmere::viewer
