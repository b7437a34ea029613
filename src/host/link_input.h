#pragma once
// The input one link holds: keys and buttons down, Caps Lock, presses
// swallowed while the pointer was away, and its scroll smoother. Whatever a
// link holds is let go when it ends or another link takes over.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/loop.h"
#include "host/input/scroll.h"
#include "host/screen/screen.h"

namespace quillmere::host {

// What input needs of the host: the screen's session, the pointer model and
// the computer's actions.
class InputTarget {
 public:
  virtual ~InputTarget() = default;
  // The remote session, opened when needed; null when there is none.
  virtual std::shared_ptr<screen::Session> Session() = 0;
  virtual screen::Screen& Screen() = 0;
  // The pointer model: x, y in the shown display's pixels.
  virtual void PointTo(screen::Input& in, double x, double y) = 0;
  virtual void PointBy(screen::Input& in, double dx, double dy) = 0;
  virtual std::pair<double, double> DisplaySize() = 0;
  virtual double Scale() = 0;
  // Whether the real pointer is off the shown display, and bringing it back.
  virtual bool PointerAway() = 0;
  virtual void PointerOntoScreen() = 0;
  virtual const std::map<uint8_t, std::vector<uint32_t>>& Actions() = 0;
  virtual base::Duration Uptime() = 0;
};

class LinkInput {
 public:
  // who: the link's name for the log, asked only when something is logged.
  LinkInput(InputTarget& target, base::Loop& loop, std::function<std::string()> who);
  ~LinkInput();

  // How the peer's keys read: Command as Super (a "linux" viewer), and keys
  // by place rather than by letter (a computer that is not a deck).
  void SetKind(bool super_command, bool by_place);
  // One input record of the controlling link (MOUSE_ABS .. RELEASE_ALL, but UNLOCK).
  void Handle(uint8_t kind, std::span<const uint8_t> payload, bool deck);
  // True when this MOUSE_BUTTON is to be dropped: a press that only brings
  // the real pointer back onto the shown display, and its release.
  bool ClicksElsewhere(uint8_t button, bool down, bool deck);
  bool HoldsButton();
  // Lets go of every key and button held down.
  void ReleaseAll();
  // The link is closing: text still being typed goes no further. From any thread.
  void Stop() { stopped_ = true; }

 private:
  void Button(uint8_t button, bool down);
  void Key(uint16_t mac, uint8_t state, uint32_t flags);
  void Scroll(uint8_t phase, uint8_t momentum, float dx, float dy);
  void Action(uint8_t action);
  void TypeText(std::string_view text);
  void Tap(const std::vector<uint32_t>& codes);
  // The scroll smoother's output: steps quantised with carry_, then Scroll on the input.
  void AxisOut(bool end, double x, double y);

  InputTarget& target_;
  const std::function<std::string()> who_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // held input
  bool super_command_ = false;
  bool by_place_ = false;
  std::map<uint16_t, std::vector<uint32_t>> keys_;
  std::set<uint32_t> buttons_;
  bool caps_on_ = false;
  std::set<uint8_t> dropped_;  // button bytes whose press was swallowed while the pointer was away
  // The wheel fractions carried between steps, touched only from the
  // smoother's output under its lock, and the smoother itself, last so that
  // its ticks stop before anything they call into goes.
  std::array<double, 2> carry_{};
  std::unique_ptr<input::ScrollSmoother> scroller_;
};

}  // namespace quillmere::host
