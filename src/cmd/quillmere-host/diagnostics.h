#pragma once
// Commands that let a person check on the console what phones use of this
// computer: the MIDI port (`midi-test`) and the system statistics (`stats`).

#include <utility>

#include "cmd/quillmere-host/entry.h"
#include "core/base/format.h"
#include "features/midi/midi.h"

namespace quillmere::cmd {

// The waits of midi-test, settings so tests run without them.
struct MidiTestWaits {
  base::Duration before = std::chrono::seconds(3);
  base::Duration note = std::chrono::milliseconds(150);
  base::Duration gap = std::chrono::milliseconds(50);
  // The listening time is the command's argument (10 s by default) times this.
  double listen_scale = 1;
};
int MidiTest(const Invocation& inv, const midi::Opener& open, const MidiTestWaits& waits = {});
int MidiTestCommand(const Invocation& inv);

// `stats [count]`: samples of what a phone's System screen shows.
int StatsCommand(const Invocation& inv);

// "%dx%d" as the -size flag gives it; what does not read stays 0.
std::pair<int, int> ParseSize(const std::string& text);

}  // namespace quillmere::cmd
