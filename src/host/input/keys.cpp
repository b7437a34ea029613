/*
 * Fixed tables turn the phone's Mac key codes and computer actions into the evdev codes a screen's
 * input takes. A key goes through MacKey first, and the code it gives can then be put to Letter to
 * learn whether it may be pressed by letter. IsModifier, in contrast, takes the Mac code. Each
 * table is built at its first use and not changed afterwards, so the references handed out stay
 * valid for later callers.
 */
#include "host/input/keys.h"

namespace quillmere::host::input {

// Several Mac codes can share one evdev code, as 55 and 59 both give 29, so the table can't be
// read backwards. LinkInput::Key overrides 54 and 55 when Command acts as Super.
const std::map<uint16_t, uint32_t>& MacKeys() {
  static const std::map<uint16_t, uint32_t> keys = {
      {0, 30},    {1, 31},    {2, 32},    {3, 33},    {4, 35},    {5, 34},    {6, 44},    {7, 45},
      {8, 46},    {9, 47},    {10, 86},   {11, 48},   {12, 16},   {13, 17},   {14, 18},   {15, 19},
      {16, 21},   {17, 20},   {18, 2},    {19, 3},    {20, 4},    {21, 5},    {22, 7},    {23, 6},
      {24, 13},   {25, 10},   {26, 8},    {27, 12},   {28, 9},    {29, 11},   {30, 27},   {31, 24},
      {32, 22},   {33, 26},   {34, 23},   {35, 25},   {36, 28},   {37, 38},   {38, 36},   {39, 40},
      {40, 37},   {41, 39},   {42, 43},   {43, 51},   {44, 53},   {45, 49},   {46, 50},   {47, 52},
      {48, 15},   {49, 57},   {50, 41},   {51, 14},   {53, 1},    {54, 97},   {55, 29},   {56, 42},
      {57, 58},   {58, 56},   {59, 29},   {60, 54},   {61, 100},  {62, 97},   {64, 187},  {65, 83},
      {67, 55},   {69, 78},   {71, 69},   {72, 115},  {73, 114},  {74, 113},  {75, 98},   {76, 96},
      {78, 74},   {79, 188},  {80, 189},  {81, 117},  {82, 82},   {83, 79},   {84, 80},   {85, 81},
      {86, 75},   {87, 76},   {88, 77},   {89, 71},   {90, 190},  {91, 72},   {92, 73},   {96, 63},
      {97, 64},   {98, 65},   {99, 61},   {100, 66},  {101, 67},  {103, 87},  {105, 183}, {106, 186},
      {107, 184}, {109, 68},  {111, 88},  {113, 185}, {114, 110}, {115, 102}, {116, 104}, {117, 111},
      {118, 62},  {119, 107}, {120, 60},  {121, 109}, {122, 59},  {123, 105}, {124, 106}, {125, 108},
      {126, 103},
  };
  return keys;
}

std::optional<uint32_t> MacKey(uint16_t mac) {
  const auto& keys = MacKeys();
  const auto it = keys.find(mac);
  // Codes with no entry, such as 63, give nullopt, and Key drops the record.
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

const std::set<uint16_t>& Modifiers() {
  // Mac codes, not evdev ones. 57 is listed, but Key deals with Caps Lock before it asks here.
  static const std::set<uint16_t> modifiers = {54, 55, 56, 57, 58, 59, 60, 61, 62};
  return modifiers;
}

bool IsModifier(uint16_t mac) { return Modifiers().contains(mac); }

// Letters by their QWERTY place. Digits and punctuation are absent, so PressLetter presses those
// by place.
const std::map<uint32_t, int32_t>& Letters() {
  static const std::map<uint32_t, int32_t> letters = {
      {16, 'q'}, {17, 'w'}, {18, 'e'}, {19, 'r'}, {20, 't'}, {21, 'y'}, {22, 'u'}, {23, 'i'}, {24, 'o'},
      {25, 'p'}, {30, 'a'}, {31, 's'}, {32, 'd'}, {33, 'f'}, {34, 'g'}, {35, 'h'}, {36, 'j'}, {37, 'k'},
      {38, 'l'}, {44, 'z'}, {45, 'x'}, {46, 'c'}, {47, 'v'}, {48, 'b'}, {49, 'n'}, {50, 'm'},
  };
  return letters;
}

int32_t Letter(uint32_t evdev) {
  const auto& letters = Letters();
  const auto it = letters.find(evdev);
  // 0 means no letter: 46 gives 'c', 28 gives 0.
  return it == letters.end() ? 0 : it->second;
}

// Used when the target has no table of its own. TapKeys presses each list in order, so modifiers
// must come first. Letter keys go by letter where the input can, so {29, 44} is Ctrl with Z even
// where the layout puts Z elsewhere. Numbers not listed, such as 8, do nothing.
const ActionTable& LinuxActions() {
  // 125 Left Meta, 29 Left Ctrl, 42 Left Shift, 56 Left Alt.
  static const ActionTable actions = {
      {1, {125}},           // mission_control
      {2, {125}},           // app_expose
      {3, {125, 35}},       // show_desktop
      {4, {29, 56, 105}},   // space_left
      {5, {29, 56, 106}},   // space_right
      {6, {125}},           // spotlight
      {9, {56, 15}},        // app_switcher
      {10, {125, 30}},      // launchpad
      {11, {99}},           // screenshot
      {13, {29, 17}},       // close_window
      {14, {29, 16}},       // quit_app
      {15, {125, 47}},      // notification_center
      {18, {99}},           // screenshot_tools
      {19, {99}},           // screenshot_full
      {20, {115}},          // volume_up
      {21, {114}},          // volume_down
      {22, {113}},          // mute
      {23, {225}},          // brightness_up
      {24, {224}},          // brightness_down
      {25, {164}},          // play_pause
      {26, {163}},          // next_track
      {27, {165}},          // previous_track
      {28, {56, 105}},      // back
      {29, {56, 106}},      // forward
      {30, {29, 109}},      // next_tab
      {31, {29, 104}},      // previous_tab
      {32, {29, 20}},       // new_tab
      {33, {29, 42, 20}},   // reopen_tab
      {34, {125, 35}},      // hide_app
      {35, {125, 35}},      // minimize
      {36, {87}},           // full_screen
      {37, {29, 44}},       // undo
      {38, {29, 42, 44}},   // redo
  };
  return actions;
}

}  // namespace quillmere::host::input
