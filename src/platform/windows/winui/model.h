#pragma once
// What the tray application shows and what it calls when the person acts:
// the State it reads anew every second and the Model's functions. It knows
// nothing of the host; the host's Windows face fills both.

#include <functional>
#include <string>
#include <vector>

#include "core/base/format.h"

namespace quillmere::winui {

struct Phone {
  std::string id;
  std::string name;
  base::Time last_seen{};
};

struct Continue {
  std::string id;
  std::string what;
  std::string text;
  base::Time due{};
};

struct State {
  std::vector<std::string> linked;  // names of the phones linked now
  bool paused = false;
  bool pairing_open = false;
  std::string code;  // the pairing code shown, "ABCD-EFGH"; empty when none
  std::string link;  // the pairing link the QR code carries
  base::Time until{};
  std::string setup_code;  // "ABCDE-FGHJK" while a setup code waits
  base::Time setup_until{};
  std::vector<Phone> phones;
  bool anywhere = false, start_at_sign_in = false, stay_awake = false, auto_update = false, awake_on_battery = false;
  std::string note;
  std::vector<Continue> continues;
  bool awake_for_continue = false;
};

struct Model {
  std::string name, version, build;
  std::function<State()> state;
  std::function<void()> new_code;
  std::function<void(bool)> set_paused, set_anywhere, set_start_at_sign_in, set_stay_awake, set_awake_on_battery,
      set_auto_update;
  std::function<void(const Phone&)> forget;
  std::function<void(const std::string&)> cancel_continue;  // may be null
  std::function<void(const std::string&)> link_with_code;   // the parsed code; may be null
  std::function<void()> use_own_code, quit;
};

}  // namespace quillmere::winui
