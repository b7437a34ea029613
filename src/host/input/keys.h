#pragma once
// The phone's key and action vocabulary, turned into evdev key codes.
//
// Inside the system every key is a Linux evdev key code on every platform;
// the phone names keys by Mac virtual key codes and computer actions by one
// byte. These tables are built once and never change, so they are read
// without a lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace quillmere::host::input {

// evdev key codes, pressed in order and released in reverse.
using Chord = std::vector<uint32_t>;
// Action byte to the chord that performs it; a byte without an entry does nothing.
using ActionTable = std::map<uint8_t, Chord>;

// Mac virtual key code to evdev key code. Command maps to Left Ctrl and Right
// Command to Right Ctrl, so shortcuts made on a Mac keyboard do the same on a
// PC; the host swaps them for the Meta keys when the link asks for Super.
const std::map<uint16_t, uint32_t>& MacKeys();
// The evdev code of a Mac key, nothing for a key the system never sends.
std::optional<uint32_t> MacKey(uint16_t mac);

// Mac key codes the host presses and releases as held modifiers.
const std::set<uint16_t>& Modifiers();
bool IsModifier(uint16_t mac);

// evdev code of a US-layout letter key to its lower-case ASCII letter.
const std::map<uint32_t, int32_t>& Letters();
// The letter of an evdev key, 0 when it is not a letter key.
int32_t Letter(uint32_t evdev);

// The action chords of each desktop: Windows shortcuts, and those of a Linux
// desktop (used when the program's entry gives no table).
const ActionTable& WindowsActions();
const ActionTable& LinuxActions();

}  // namespace quillmere::host::input
