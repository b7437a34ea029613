#pragma once
// The Windows recorder: WASAPI loopback of the default output device on a
// system thread of its own, following the default device as it changes and
// converting whatever mix format the device uses. Windows only; the Linux
// build records through the sound server instead (pulse.h).

#include "features/sound/sound.h"

namespace quillmere::sound {

struct LoopbackTimes {
  base::Duration poll = std::chrono::milliseconds(10);
  base::Duration device_check = std::chrono::seconds(1);
  base::Duration retry = std::chrono::seconds(2);      // after the device could not be opened
  base::Duration reopen = std::chrono::milliseconds(500);  // after a read failed
};

// The recorder for the host's sound feature. Each recording starts a task
// and waits for its first report; stopping returns at once, and the tasks
// are told to stop and joined when the recorder goes.
Recorder LoopbackRecorder(LoopbackTimes times = {});

}  // namespace quillmere::sound
