#pragma once
// The host's features for phones, started once before the link port listens:
// the desktop's apps, clipboard and sound, files, MIDI, the agents' guard,
// sessions, context and limits, the work kind and the Control Decks.

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "relayaddr/relayaddr.h"
#include "store/store.h"

namespace quillmere::cmd {

struct GlobalFlags;

// The places of the features still to come: their kinds are taken already,
// so that no other feature and not the link sees them meanwhile.
std::vector<host::Declared> Reserved();

class Features {
 public:
  // Starts them all on `host`, in order, with the data folder of `f`; the
  // relay (may be null) carries the limits' mail to phones away.
  static std::unique_ptr<Features> Start(host::Host& host, const GlobalFlags& f, store::Store& store,
                                         std::shared_ptr<relayaddr::List> relay, const std::string& os);
  ~Features();

  // Ends what serves outside the links (the send socket, the guard's desk,
  // the sound); the host closes after it.
  void Close();
  // Once the host is closed.
  void Stop();

 private:
  struct Parts;
  explicit Features(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillmere::cmd
