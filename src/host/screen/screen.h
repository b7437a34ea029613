#pragma once
// The contract between the host and whatever shows and drives a desktop.
//
// Every screen serves the small core (Screen, Session, Input). The optional
// abilities below are found at the moment they are needed with
// As<Ability>(object); every one has a defined behaviour when it is missing,
// so the host never needs more than the core.
//
// Key and button numbers are Linux input event codes (28 Enter, 29 left
// Control, buttons from 272) and Keysym takes X11 keysyms, on every platform;
// a screen translates them to its own system's codes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "host/video/video.h"

namespace quillmere::host::screen {

// One monitor as the phone sees it; also an element of the display list.
struct Display {
  uint32_t id = 0;
  std::string uuid{};
  std::string name{};
  int x = 0, y = 0;  // top-left corner on the desktop, in points
  int w = 0, h = 0;  // size in points
  int pixels_wide = 0, pixels_high = 0;
  bool main = false;
  bool builtin = false;
};

// {"id", "uuid", "name", "x", "y", "w", "h", "pw", "ph", "main", "builtin"}.
base::Json DisplayJson(const Display& d);

// The pointer's look; sizes and the hot spot in points.
struct Shape {
  float w = 0, h = 0;
  float hot_x = 0, hot_y = 0;
  base::Bytes png{};
};

// What a screen that serves Watched reports; each may be called from any of
// the screen's tasks and must not wait for the host.
struct Events {
  // x, y in pixels of the display shown; outside 0..size means another display.
  std::function<void(double x, double y, bool visible)> pointer{};
  std::function<void(const screen::Shape&)> shape{};
  // The displays changed; the host reads the list and sizes again.
  std::function<void()> changed{};
  // "locked", "secure_desktop", "unavailable", or "" when pictures come again.
  std::function<void(const std::string& reason)> waiting{};
};

// A size in pixels.
struct Pixels {
  int w = 0;
  int h = 0;
  bool operator==(const Pixels&) const = default;
};

// The root of the core interfaces: lets an object decline an ability it is
// built with (a fake switching abilities off, a screen that serves one only
// in some states).
class Abilities {
 public:
  virtual ~Abilities() = default;
  virtual bool Serves(const std::type_info& /*ability*/) const { return true; }
};

// The ability A of obj, or nullptr when obj does not serve it now.
template <class A, class T>
A* As(T* obj) {
  if (obj == nullptr) return nullptr;
  A* a = dynamic_cast<A*>(obj);
  if (a == nullptr) return nullptr;
  if (auto* ab = dynamic_cast<const Abilities*>(obj); ab != nullptr && !ab->Serves(typeid(A))) return nullptr;
  return a;
}
template <class A, class T>
A* As(const std::shared_ptr<T>& obj) {
  return As<A>(obj.get());
}

// The input half of a session. Calls may come from several tasks at once.
class Input : public Abilities {
 public:
  // 272 plus the phone's button number 0 to 7.
  virtual void Button(int32_t code, bool down) = 0;
  virtual void Key(uint32_t code, bool down) = 0;
  // The key that types one keysym (characters, BackSpace, Tab, Return).
  virtual void Keysym(uint32_t keysym, bool down) = 0;
  virtual void MoveBy(double dx, double dy) = 0;
  // In pixels of the display shown.
  virtual void MoveTo(double x, double y) = 0;
  // Wheel notches, fractions allowed; positive dy down, positive dx right.
  virtual void Scroll(double dx, double dy, uint32_t flags) = 0;
};

// Scroll flag: the gesture ended, drop any fraction carried.
inline constexpr uint32_t kScrollEnded = 1;
// Scroll flag the host always sets.
inline constexpr uint32_t kScrollHost = 4;

// The failure of a system without video encoding; the phone hears "no_video".
const base::Error& ErrNoVideo();  // "no video features on this system"
// The failure of a desktop that gave no answer in time; the phone hears "no_desktop".
const base::Error& ErrNoDesktop();  // "the desktop isn't answering"

// Input plus a picture stream.
class Session : public Input {
 public:
  // False once closed or broken; the host then closes it and opens another.
  virtual bool Alive() = 0;
  // Ends the session and any stream it runs.
  virtual void Close() = 0;
  // Starts a stream, first stopping and waiting for one already running.
  virtual base::Result<std::shared_ptr<video::Encoder>> Encode(const video::Options& options) = 0;
  // One line for the log.
  virtual std::string String() = 0;
};

class Screen : public Abilities {
 public:
  virtual base::Result<std::shared_ptr<Session>> Open() = 0;
  // The shown display's size in pixels: the space of MoveTo and pointer events.
  virtual Pixels Size() = 0;
};

// Abilities of a screen.

struct DisplayList {
  std::vector<Display> displays{};
  uint32_t shown = 0;  // id of the display shown
};

class Displays {
 public:
  virtual ~Displays() = default;
  virtual DisplayList List() = 0;
  // Shows the display by uuid (or id; an empty uuid and id 0 leave the choice
  // to the screen); true when the shown display changed.
  virtual bool Show(std::string_view uuid, uint32_t id) = 0;
};

class Locker {
 public:
  virtual ~Locker() = default;
  virtual bool Lockable() = 0;
  virtual bool Locked() = 0;
  // The secure desktop (a consent question or the sign-in screen) is up.
  virtual bool Secure() = 0;
  virtual void Lock() = 0;
  // "already", "done" or "failed".
  virtual std::string Unlock(std::string_view text) = 0;
};

class Attender {
 public:
  virtual ~Attender() = default;
  virtual bool CanAttend() = 0;
  // True when the secure attention sequence was sent.
  virtual bool Attend() = 0;
};

class Scaled {
 public:
  virtual ~Scaled() = default;
  // Pixels per point; 0 or less counts as 1.
  virtual double Scale() = 0;
};

class Watched {
 public:
  virtual ~Watched() = default;
  virtual void Watch(Events events) = 0;
};

class Readier {
 public:
  virtual ~Readier() = default;
  // A phone is linking and will likely ask a stream of these options: gets
  // what its first picture would wait for (an encoder) ready ahead, and lets
  // it go again when no stream asks for it within a while. Returns at once;
  // a stream of other options starts as it would have.
  virtual void Ready(const video::Options& likely) = 0;
};

class Prepared {
 public:
  virtual ~Prepared() = default;
  // Waits at most within while the screen makes ready ahead what the first
  // watcher's picture needs (its session, its first recorded picture): true
  // once that is done, or failed, so the first picture waits for nothing else.
  virtual bool WaitPrepared(base::Duration within) = 0;
};

// Abilities of a session.
class Refresher {
 public:
  virtual ~Refresher() = default;
  // Produce a picture soon even though nothing changed.
  virtual void Refresh() = 0;
};

// Abilities of a session's input.
class Lettered {
 public:
  virtual ~Lettered() = default;
  // Types the letter a letter key's code stands for.
  virtual void KeyLetter(uint32_t code, bool down) = 0;
};

class Typer {
 public:
  virtual ~Typer() = default;
  virtual void Type(std::string_view text) = 0;
};

// The display holding the rectangle (desktop pixels): the one with the most
// of its area, else the nearest; nothing when the list is empty.
std::optional<Display> Holding(const std::vector<Display>& displays, int x, int y, int w, int h);

}  // namespace quillmere::host::screen
