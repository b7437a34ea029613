#pragma once
// Driving a screen's input the way the phone's records ask: typing text,
// pressing keys by letter where the input can, tapping chords, and turning
// the scroll smoother's steps into wheel amounts.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/screen/screen.h"

namespace quillmere::host {

// Types the text on the input: whole through Typer when it has one, else each
// character as a keysym pressed and released. False when there is no input or
// the text is not valid UTF-8 (then nothing is typed). Key by key, it ends
// early once `stop` is set: megabytes of text take minutes to type.
bool TypeInto(screen::Input* in, std::string_view text, const std::atomic<bool>* stop = nullptr);

// Presses one key: by the letter it stands for when the input is Lettered and
// the code is a letter key, so the computer's own layout decides; else by place.
void PressLetter(screen::Input& in, uint32_t code);

// Presses the keys in order (through PressLetter), then releases them in reverse.
void TapKeys(screen::Input& in, const std::vector<uint32_t>& codes);

// One scroll step for the input.
struct AxisStep {
  double x = 0, y = 0;
  uint32_t phase = 0;  // 4, or 5 for the end of a gesture
  bool send = false;   // false when there is nothing to scroll and no end
};

// Quantises a step of the smoother (in the phone's units, positive down and
// right on the phone) into wheel amounts of 1/25.6 notch, keeping the rest of
// each axis in carry for the next step; an end clears the carries.
AxisStep QuantiseAxis(std::array<double, 2>& carry, double x, double y, bool end);

}  // namespace quillmere::host
