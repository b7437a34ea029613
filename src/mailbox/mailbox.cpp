/*
 * Seals short notes with AES-256-GCM and posts them to a relay's mailbox. One 32-byte device key
 * yields a sealing key, a read key and a mailbox id through Keys; Seal encrypts under the first
 * and binds the note to the id. Relay::Post sends the result and marks its errors, so that
 * MayHaveArrived can tell a note that surely went nowhere from one whose fate is unknown.
 */
#include "mailbox/mailbox.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "wire/crypto.h"

namespace quillmere::mailbox {
namespace {

constexpr std::string_view kSalt = "quillmere-courier/v2";

// The info word separates the keys: the same device key with "seal" and with "read" gives two
// unrelated 32-byte outputs. Changing kSalt or either word changes the keys, and with the read key
// the mailbox id, so both ends must agree on them.
base::Result<base::Bytes> Derive(std::span<const uint8_t> device_key, std::string_view info) {
  base::Bytes out(32);
  if (auto st = wire::crypto::HkdfSha256(device_key, base::AsBytes(kSalt), base::AsBytes(info), out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

// The static pointer keeps the client alive for the rest of the run, which lets Post hold a plain
// reference after the returned copy is gone.
std::shared_ptr<web::Client> DefaultClient() {
  static const std::shared_ptr<web::Client> client = [] {
    web::Options o;
    o.request_timeout = std::chrono::seconds(20);
    return std::make_shared<web::Client>(o);
  }();
  return client;
}

}  // namespace

base::Result<DerivedKeys> Keys(std::span<const uint8_t> device_key) {
  if (device_key.size() != 32) return base::Fail("a device key has 32 bytes");
  DerivedKeys k;
  auto seal = Derive(device_key, "seal");
  if (!seal) return base::Fail(seal.error());
  auto read = Derive(device_key, "read");
  if (!read) return base::Fail(read.error());
  k.seal = std::move(*seal);
  k.read = std::move(*read);
  // The id is a hash of the read key, 64 hex digits for 32 bytes, so it can stand in a URL without
  // giving the key away.
  k.id = base::HexEncode(wire::crypto::Sha256({k.read}));
  return k;
}

base::Result<Gcm> NewGcm(std::span<const uint8_t> key) {
  if (key.size() != 32) return base::Failf("an AES-256 key has 32 bytes, not %d", key.size());
  Gcm g;
  g.key_.assign(key.begin(), key.end());
  return g;
}

// Returns the ciphertext followed by the tag, without the nonce, which the caller must keep. A
// nonce must not be used twice with the same key, or GCM loses its protection.
base::Result<base::Bytes> Gcm::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonce) return base::Fail("a GCM nonce has 12 bytes");
  wire::crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), wire::crypto::Aes256Gcm(), key_.data(), nonce.data(), nullptr) != 1) {
    return base::Fail(wire::crypto::OpenSslError("sealing a note"));
  }
  base::Bytes out(plaintext.size() + kTag);
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are only authenticated, not encrypted.
  // They must go in before the plaintext, and Open must be given the same ones.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::Fail(wire::crypto::OpenSslError("sealing a note"));
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(wire::crypto::OpenSslError("sealing a note"));
  }
  int tail = 0;
  // GCM adds no padding, so the final step writes no bytes and the tag can go right behind the
  // ciphertext. The tag exists only once that step has run.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plaintext.size()) != 1) {
    return base::Fail(wire::crypto::OpenSslError("sealing a note"));
  }
  return out;
}

base::Result<base::Bytes> Gcm::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                    std::span<const uint8_t> aad) const {
  // A sealed value of exactly kTag bytes is valid: it is an empty note with its tag.
  if (nonce.size() != kNonce || sealed.size() < kTag) return base::Fail("not a sealed note");
  const size_t n_plain = sealed.size() - kTag;
  wire::crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), wire::crypto::Aes256Gcm(), key_.data(), nonce.data(), nullptr) != 1) {
    return base::Fail(wire::crypto::OpenSslError("opening a note"));
  }
  base::Bytes out(n_plain);
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::Fail(wire::crypto::OpenSslError("opening a note"));
  }
  if (n_plain > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(n_plain)) != 1) {
    return base::Fail(wire::crypto::OpenSslError("opening a note"));
  }
  base::Bytes tag(sealed.end() - kTag, sealed.end());
  int tail = 0;
  // The tag has to be set before the final step, which compares it. The bytes in out are
  // unverified until then, and a mismatch returns an error instead of them.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n_plain, &tail) != 1) {
    return base::Fail("the note does not open");
  }
  return out;
}

base::Result<Sealed> Seal(std::span<const uint8_t> device_key, std::span<const uint8_t> plaintext) {
  auto keys = Keys(device_key);
  if (!keys) return base::Fail(keys.error());
  auto gcm = NewGcm(keys->seal);
  if (!gcm) return base::Fail(gcm.error());
  base::Bytes nonce(Gcm::kNonce);
  base::SecureRandom(nonce);
  auto sealed = gcm->Seal(nonce, plaintext, base::AsBytes(keys->id));
  if (!sealed) return base::Fail(sealed.error());
  // The note is laid out as nonce, ciphertext, tag, and then Base64-encoded as one piece, so a
  // reader takes the first kNonce bytes off and gives the rest to Open.
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  return Sealed{base::Base64Encode(nonce), keys->id};
}

base::Status Fits(std::span<const uint8_t> plaintext) {
  if (plaintext.size() > kMaxNote) return base::Failf("a note of %d bytes is too big", plaintext.size());
  return base::Ok();
}

const RefusedDetail* Refused(const base::Error& err) { return err.As<RefusedDetail>(); }

// True for an error with neither detail, such as a timeout after sending. A caller that retries
// then risks a second copy.
bool MayHaveArrived(const base::Error& err) {
  return Refused(err) == nullptr && err.As<UndeliveredDetail>() == nullptr;
}

base::Status Relay::Post(const base::Context& ctx, const std::string& wake, std::span<const uint8_t> device_key,
                         std::span<const uint8_t> plaintext, bool quiet, bool maybe) const {
  // Sealed once, before any address is tried, so each attempt carries the same ciphertext and
  // nonce.
  auto sealed = Seal(device_key, plaintext);
  if (!sealed) {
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
  // Set once an attempt may have reached a relay and never reset, so a later attempt that was
  // clearly not sent can't hide an earlier doubtful one.
  bool went_out = false;
  // This status stands when bases is null; as nothing went out, it is marked undelivered below.
  base::Status st = base::Fail("no relay address");
  if (bases) st = bases->Try(ctx, [&](const base::Context& c, const std::string& b) -> base::Status {
    const std::string base = relayaddr::HTTP(b);
    if (relayaddr::PlainAndRemote(base)) {
      base::Logf("relay: %s is not encrypted: the room secret and notes go only over https", base);
      return base::Fail(relayaddr::Unreachable(base::Errorf("%s is not encrypted", base)));
    }
    auto res = http.Do(c, "POST", base + "/v1/mailbox/" + room + "/" + sealed->id, headers, text);
    if (!res) {
      if (res.error().As<web::NotSentDetail>() == nullptr) went_out = true;
      return base::Fail(relayaddr::Unreachable(res.error()));
    }
    went_out = true;
    const relayaddr::Answer answer{res->status, res->reason, res->Header("X-Quillmere-Relay")};
    // Judged before the status code, so even a 200 fails if Stamped objects to the answer.
    if (auto e = relayaddr::Stamped(base, answer)) return base::Fail(*e);
    // Only 200 counts as accepted; another status, 204 included, becomes a refusal carrying its
    // status line.
    if (res->status == 200) return base::Ok();
    const std::string status = res->StatusLine();
    return base::Fail(base::Error("the relay answered " + status).WithDetail(std::make_shared<RefusedDetail>(status)));
  });
  // For example, one address skipped as unencrypted and one failing with NotSentDetail leave
  // went_out false, and the error gets UndeliveredDetail.
  if (!st && !went_out) {
    return base::Fail(base::Error::WithCause(st.error().message(), st.error())
                          .WithDetail(std::make_shared<UndeliveredDetail>()));
  }
  return st;
}

}  // namespace quillmere::mailbox
