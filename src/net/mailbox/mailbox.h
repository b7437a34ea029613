#pragma once
// A paired phone's relay mailbox: notes sealed under a key derived from the
// phone's device key, which only the computer and that phone hold, left at
// the relay under a mailbox id derived from the same key.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/web.h"

namespace quillmere::mailbox {

// The largest note, in bytes of plain text.
inline constexpr size_t kMaxNote = 4096;

// A note's plain text: fields (an object) with "v" 1 and "kind" put in,
// replacing members of those names, written sorted with <, > and & as they
// are, and filled with spaces to whole blocks of kNoteBlock bytes, so that
// its size says little of what it holds. Fails as Fits does.
inline constexpr size_t kNoteBlock = 512;
base::Result<std::string> Frame(const std::string& kind, base::Json fields);

struct DerivedKeys {
  base::Bytes seal;  // 32 bytes: seals notes
  base::Bytes read;  // 32 bytes: the phone's key; here it only names the mailbox
  std::string id;    // 64 lower-case hex digits: SHA-256 of the read key
};
base::Result<DerivedKeys> Keys(std::span<const uint8_t> device_key);

struct Sealed {
  std::string note;  // base64 of the nonce, the ciphertext and the tag
  std::string id;
};
base::Result<Sealed> Seal(std::span<const uint8_t> device_key, std::span<const uint8_t> plaintext);

// "a note of %d bytes is too big" above kMaxNote.
base::Status Fits(std::span<const uint8_t> plaintext);

// The relay answered with a status other than 200; the message is
// "the relay answered " and the status line.
struct RefusedDetail : base::ErrorDetail {
  explicit RefusedDetail(std::string s) : status(std::move(s)) {}
  std::string status;
};
const RefusedDetail* Refused(const base::Error& err);

// On a failed post whose request went out to no base at all (no address,
// name lookup, connection, TLS, a plain base refused).
struct UndeliveredDetail : base::ErrorDetail {};

// Whether a failed post may still have left the note in the mailbox: not
// when the relay refused it, nor when no request went out.
bool MayHaveArrived(const base::Error& err);

// Where and how notes are posted.
struct Relay {
  std::shared_ptr<relayaddr::List> bases;
  std::string room;    // lower-case hex SHA-256 of the relay secret
  std::string secret;  // the relay secret
  std::shared_ptr<web::Client> client;  // none: one with 20 s per request

  // Seals the plain text for the device and posts it; wake is the id of the
  // device the note is for.
  base::Status Post(const base::Context& ctx, const std::string& wake, std::span<const uint8_t> device_key,
                    std::span<const uint8_t> plaintext, bool quiet, bool maybe) const;
};

}  // namespace quillmere::mailbox
