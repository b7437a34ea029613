#pragma once
// A phone that takes a file the built program sends it, as the phone's files
// screen does: it accepts the offer, acknowledges every chunk and says where
// it saved the file once the host says it ended; and one that gives the host
// a file, as its share sheet does.

#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/format.h"
#include "core/crypto/hash.h"
#include "core/protocol/kinds.h"
#include "features/files/messages.h"
#include "host/phone_testing.h"

namespace quillmere::cmd::testing {

struct TakenFile {
  std::optional<files::Offer> offer;  // the last file offered
  std::string bytes;                  // its chunks as they came
  bool done = false;                  // the host said it ended and heard it saved
};

// Takes the file the host offers within `within`, giving up when the phone
// hears nothing for `quiet` or an offer does not read; the phone says it saved
// the file as `saved_as`.
inline TakenFile TakeFile(host::Phone& phone, base::Duration within, base::Duration quiet,
                          const std::string& saved_as = "IMG_0001.jpg") {
  TakenFile taken;
  uint32_t file = 0;
  for (const auto until = base::Clock::now() + within; !taken.done && base::Clock::now() < until;) {
    auto r = phone.Next(quiet);
    if (!r) break;
    if (r->kind == protocol::kFilesOutFirst + files::kOffer) {
      taken.offer = files::ParseOffer(r->payload());
      if (!taken.offer) break;
      file = taken.offer->id;
      phone.Send(protocol::kFilesFirst + files::kAccept, files::IdOffset(file, 0));
    } else if (r->kind == protocol::kFilesOutFirst + files::kChunk) {
      taken.bytes += base::AsText(r->payload().subspan(12));
      phone.Send(protocol::kFilesFirst + files::kAck, files::IdOffset(file, taken.bytes.size()));
    } else if (r->kind == protocol::kFilesOutFirst + files::kDone) {
      phone.Send(protocol::kFilesFirst + files::kSaved, files::IdByteBody(file, files::kSavedOk, saved_as));
      taken.done = true;
    }
  }
  return taken;
}

// How the host answered a file the phone gave it: its SAVED status (files::kSavedOk...) and the name it saved the
// file under; nothing when the host did not answer within the time.
struct GivenFile {
  uint8_t status = 0;
  std::string name;
};

// Offers the host one file (`id`, named `name`, holding `data`) in a batch of its own, sends its chunks from where
// the host asks without waiting for their acknowledgements, then its hash, and waits for the host's verdict.
inline std::optional<GivenFile> GiveFile(host::Phone& phone, uint32_t id, const std::string& name,
                                         const std::string& data, base::Duration within) {
  const files::Offer offer{id, data.size(), files::KindOf("text/plain"), id, 0, 1, name, "text/plain"};
  phone.Send(protocol::kFilesFirst + files::kOffer, offer.Encode());
  const auto accept = phone.NextOf(protocol::kFilesOutFirst + files::kAccept, within);
  if (!accept) return std::nullopt;
  const auto from = files::ReadIdOffset(accept->payload());
  if (!from || from->value > data.size()) return std::nullopt;
  for (size_t at = from->value; at < data.size(); at += 16 * 1024) {
    base::Bytes chunk = files::IdOffset(id, at);
    const std::string_view part = std::string_view(data).substr(at, 16 * 1024);
    chunk.insert(chunk.end(), part.begin(), part.end());
    phone.Send(protocol::kFilesFirst + files::kChunk, chunk);
  }
  base::Bytes done(4);
  base::PutU32(done.data(), id);
  const crypto::Digest256 digest = crypto::Sha256({base::AsBytes(data)});
  done.insert(done.end(), digest.begin(), digest.end());
  phone.Send(protocol::kFilesFirst + files::kDone, done);
  const auto saved = phone.NextOf(protocol::kFilesOutFirst + files::kSaved, within);
  if (!saved || saved->payload().size() < 5) return std::nullopt;
  return GivenFile{saved->payload()[4], std::string(base::AsText(saved->payload().subspan(5)))};
}

}  // namespace quillmere::cmd::testing
