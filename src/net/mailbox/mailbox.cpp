/*
 * Turns a device key and a plain text into a sealed note and leaves it at a relay. Post has Seal
 * do the encryption, Seal gets its key and the mailbox id from Keys, and the result goes out as a
 * JSON body. Frame prepares a padded text for this beforehand; neither Seal nor Post checks the
 * size, so callers run Fits first. A failed Post tells by the detail on its error whether the
 * relay refused or nothing went out, and MayHaveArrived takes the absence of both as doubt.
 */
#include "net/mailbox/mailbox.h"

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/crypto/gcm.h"
#include "core/crypto/hash.h"

namespace quillmere::mailbox {
namespace {

// A changed salt moves each device to another mailbox id and sealing key at once, so a phone still
// deriving with the old one neither finds nor opens new notes.
constexpr std::string_view kSalt = "quillmere-courier/v2";

// The info string separates the outputs: "seal" and "read" give independent 32-byte keys from the
// same device key.
base::Result<base::Bytes> Derive(std::span<const uint8_t> device_key, std::string_view info) {
  base::Bytes out(32);
  if (auto st = crypto::HkdfSha256(device_key, base::AsBytes(kSalt), base::AsBytes(info), out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

std::shared_ptr<web::Client> DefaultClient() {
  // Built on first use, which C++ guards against concurrent callers, and then shared, since
  // several workers may post at once.
  static const std::shared_ptr<web::Client> client = [] {
    web::Options o;
    o.request_timeout = std::chrono::seconds(20);
    return std::make_shared<web::Client>(o);
  }();
  return client;
}

}  // namespace

base::Result<std::string> Frame(const std::string& kind, base::Json fields) {
  // Anything but an object, such as null or an array, is dropped whole, and the note then carries
  // only "v" and "kind".
  if (!fields.is_object()) fields = base::Json::object();
  fields["v"] = 1;
  fields["kind"] = kind;
  std::string text = base::WriteJson(fields, {.sort_keys = true, .escape_html = false});
  // Checked before the fill, which cannot break the limit: 4096 is 8 blocks of 512, so 4095 bytes
  // grow to 4096 at most.
  if (base::Status fits = Fits(base::AsBytes(text)); !fits) return base::Fail(fits.error());
  // For 513 bytes the remainder is 1, so 511 spaces bring the text to 1024; a whole multiple gets
  // none. JSON parsers skip the trailing spaces.
  if (const size_t over = text.size() % kNoteBlock; over != 0) text.append(kNoteBlock - over, ' ');
  return text;
}

base::Result<DerivedKeys> Keys(std::span<const uint8_t> device_key) {
  // HKDF takes input of any length, so without this check a truncated key would quietly name a
  // mailbox that its phone does not look in.
  if (device_key.size() != 32) return base::Fail("a device key has 32 bytes");
  DerivedKeys k;
  auto seal = Derive(device_key, "seal");
  if (!seal) return base::Fail(seal.error());
  auto read = Derive(device_key, "read");
  if (!read) return base::Fail(read.error());
  k.seal = std::move(*seal);
  k.read = std::move(*read);
  // The id travels in the request path; being a hash, it does not give the read key away.
  k.id = base::HexEncode(crypto::Sha256({k.read}));
  return k;
}

base::Result<Sealed> Seal(std::span<const uint8_t> device_key, std::span<const uint8_t> plaintext) {
  auto keys = Keys(device_key);
  if (!keys) return base::Fail(keys.error());
  auto gcm = crypto::Aes256Gcm::New(keys->seal);
  if (!gcm) return base::Fail(gcm.error());
  // The nonce, then the ciphertext and the tag, sealed in place behind it.
  base::Bytes note(crypto::kGcmNonceSize + plaintext.size() + crypto::kGcmTagSize);
  const auto nonce = std::span(note).first<crypto::kGcmNonceSize>();
  // The sealing key is the same for each note to a device, and GCM breaks down if a nonce repeats
  // under one key, so each note draws a new one.
  base::SecureRandom(nonce);
  // The mailbox id goes in as associated data: a note moved to another mailbox no longer opens,
  // even with the right key.
  gcm->SealInto(nonce, base::AsBytes(keys->id), {plaintext}, std::span(note).subspan(crypto::kGcmNonceSize));
  return Sealed{base::Base64Encode(note), keys->id};
}

base::Status Fits(std::span<const uint8_t> plaintext) {
  if (plaintext.size() > kMaxNote) return base::Failf("a note of %d bytes is too big", plaintext.size());
  return base::Ok();
}

const RefusedDetail* Refused(const base::Error& err) { return err.As<RefusedDetail>(); }

bool MayHaveArrived(const base::Error& err) {
  // An error with neither detail counts as possibly arrived, for instance a timeout after sending.
  return Refused(err) == nullptr && err.As<UndeliveredDetail>() == nullptr;
}

base::Status Relay::Post(const base::Context& ctx, const std::string& wake, std::span<const uint8_t> device_key,
                         std::span<const uint8_t> plaintext, bool quiet, bool maybe) const {
  auto sealed = Seal(device_key, plaintext);
  if (!sealed) {
    // Sealing comes before any request, so its failure is marked undelivered.
    return base::Fail(base::Error::WithCause(sealed.error().message(), sealed.error())
                          .WithDetail(std::make_shared<UndeliveredDetail>()));
  }
  base::Json body = base::Json::object();
  if (maybe) body["maybe"] = true;
  body["note"] = sealed->note;
  if (quiet) body["quiet"] = true;
  body["wake"] = wake;
  const std::string text = base::WriteJson(body);
  const web::Headers headers = {{"X-Pemberlock-Key", relayaddr::AccessKey()},
                                {"X-Room-Secret", secret},
                                {"Content-Type", "application/json"},
                                {"User-Agent", "quillmere-host"}};
  web::Client& http = client ? *client : *DefaultClient();
  // Shared by the tries of all bases and never reset: one request that may have left is enough to
  // rule out "undelivered".
  bool went_out = false;
  base::Status st = base::Fail("no relay address");
  if (bases) st = bases->Try(ctx, [&](const base::Context& c, const std::string& b) -> base::Status {
    const std::string base = relayaddr::HTTP(b);
    // Comes before the request is made, so the room secret in the headers does not leave for such
    // a base, and went_out stays as it was.
    if (relayaddr::PlainAndRemote(base)) {
      base::Logf("relay: %s is not encrypted: the room secret and notes go only over https", base);
      return base::Fail(relayaddr::Unreachable(base::Errorf("%s is not encrypted", base)));
    }
    auto res = http.Do(c, "POST", base + "/v1/mailbox/" + room + "/" + sealed->id, headers, text);
    if (!res) {
      // Only NotSentDetail proves that nothing left; any other transport error counts as sent.
      if (res.error().As<web::NotSentDetail>() == nullptr) went_out = true;
      return base::Fail(relayaddr::Unreachable(res.error()));
    }
    went_out = true;
    const relayaddr::Answer answer{res->status, res->reason, res->Header("X-Quillmere-Relay")};
    // Looked at before the status, so an answer rejected here is neither a success nor a refusal,
    // even with status 200 or 404. It carries no RefusedDetail, and the note may have arrived.
    if (auto e = relayaddr::Stamped(base, answer)) return base::Fail(*e);
    if (res->status == 200) return base::Ok();
    const std::string status = res->StatusLine();
    return base::Fail(base::Error("the relay answered " + status).WithDetail(std::make_shared<RefusedDetail>(status)));
  });
  // Wraps the last error, keeping its message and cause, so that MayHaveArrived answers false.
  if (!st && !went_out) {
    return base::Fail(base::Error::WithCause(st.error().message(), st.error())
                          .WithDetail(std::make_shared<UndeliveredDetail>()));
  }
  return st;
}

}  // namespace quillmere::mailbox
