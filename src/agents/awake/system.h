#pragma once
// The operating system's side of keeping the computer awake: one request
// that keeps it from sleeping on its own, its power readings, and its word
// that it is about to sleep. Windows holds a system-required power request;
// Linux holds a systemd-logind idle inhibitor where logind answers.

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"

namespace quillmere::agents::awake {

struct Power {
  bool on_battery = false;
  int percent = -1;  // the charge, 0 to 100; below 0 when not reported
  bool lid = false;  // the lid is closed
};

class System {
 public:
  virtual ~System() = default;
  // fn hears "sleep" when the computer is about to sleep ("off" where the
  // system says it switches off); on the system's own thread.
  virtual void Before(std::function<void(const std::string& why)> fn) = 0;
  // Lets go of the request and of the subscription.
  virtual void Close() = 0;
  // Takes (true) or drops (false) the request.
  virtual base::Status Hold(bool on) = 0;
  virtual Power PowerNow() = 0;
};

// A system whose held request may keep the computer only partly awake.
class Partial {
 public:
  virtual ~Partial() = default;
  virtual bool Full() = 0;
};

// This computer's system, whose request carries the reason text; never null.
std::shared_ptr<System> SystemPower(const std::string& reason);

}  // namespace quillmere::agents::awake
