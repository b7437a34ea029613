// The Windows program has no MIDI port: phones that ask are told so.
#include "features/midi/midi.h"

namespace quillmere::midi {

base::Result<std::unique_ptr<Port>> OpenPort(std::function<void(std::vector<Message>)>) {
  return base::Fail(UnavailableError("MIDI needs Linux.", base::Error("not Linux")));
}

bool PortUsable() { return false; }

}  // namespace quillmere::midi
