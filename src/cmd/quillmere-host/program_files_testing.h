#pragma once
// A phone that takes a file the built program sends it, as the phone's files
// screen does: it accepts the offer, acknowledges every chunk and says where
// it saved the file once the host says it ended.

#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/format.h"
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

}  // namespace quillmere::cmd::testing
