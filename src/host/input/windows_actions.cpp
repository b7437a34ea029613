// The Windows shortcuts behind the phone's action bytes. Portable data: the
// host on any system may be told to speak to a Windows desktop.
#include "host/input/keys.h"

namespace quillmere::host::input {

const ActionTable& WindowsActions() {
  // 125 Left Meta (the Windows key), 29 Left Ctrl, 42 Left Shift, 56 Left Alt.
  static const ActionTable actions = {
      {1, {125, 15}},       // mission_control: Win+Tab
      {2, {56, 15}},        // app_expose: Alt+Tab
      {3, {125, 32}},       // show_desktop: Win+D
      {4, {29, 125, 105}},  // space_left: Ctrl+Win+Left
      {5, {29, 125, 106}},  // space_right: Ctrl+Win+Right
      {6, {125, 31}},       // spotlight: Win+S
      {9, {56, 15}},        // app_switcher: Alt+Tab
      {10, {125}},          // launchpad: Win
      {11, {125, 42, 31}},  // screenshot: Win+Shift+S
      {12, {29, 42, 1}},    // force_quit: Ctrl+Shift+Esc
      {13, {29, 17}},       // close_window: Ctrl+W
      {14, {56, 62}},       // quit_app: Alt+F4
      {15, {125, 49}},      // notification_center: Win+N
      {16, {125, 30}},      // control_center: Win+A
      {17, {125, 52}},      // emoji: Win+period
      {18, {125, 42, 31}},  // screenshot_tools: Win+Shift+S
      {19, {125, 42, 31}},  // screenshot_full: Win+Shift+S
      {20, {115}},          // volume_up
      {21, {114}},          // volume_down
      {22, {113}},          // mute
      {25, {164}},          // play_pause
      {26, {163}},          // next_track
      {27, {165}},          // previous_track
      {28, {56, 105}},      // back: Alt+Left
      {29, {56, 106}},      // forward: Alt+Right
      {30, {29, 109}},      // next_tab: Ctrl+Page Down
      {31, {29, 104}},      // previous_tab: Ctrl+Page Up
      {32, {29, 20}},       // new_tab: Ctrl+T
      {33, {29, 42, 20}},   // reopen_tab: Ctrl+Shift+T
      {34, {125, 108}},     // hide_app: Win+Down
      {35, {125, 108}},     // minimize: Win+Down
      {36, {87}},           // full_screen: F11
      {37, {29, 44}},       // undo: Ctrl+Z
      {38, {29, 21}},       // redo: Ctrl+Y
  };
  return actions;
}

}  // namespace quillmere::host::input
