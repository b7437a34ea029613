#pragma once
// The input one link holds: keys and buttons down, Caps Lock, presses
// swallowed while the pointer was away, its scroll smoother, and the records
// that wait, in order, for the screen's session to open. Whatever a link
// holds is let go when it ends or another link takes over.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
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
  // Records held while the screen's session opens: at most this many, of at
  // most this many payload bytes in all. A move that follows a move of its
  // kind is merged into it. The oldest are kept: the ones past the bound are
  // refused (the log says so), and once the held ones are handled whatever
  // they left pressed is let go.
  static constexpr size_t kHeldRecords = 512;
  static constexpr size_t kHeldBytes = 1 << 20;
  // Where the screen's session stands as a record comes.
  enum class Desk {
    kOpen,     // open: the record is handled at once
    kOpening,  // opening: the record waits for it
    kResting,  // none opens now, after a failed open: the record is dropped
  };

  // who: the link's name for the log, asked only when something is logged.
  LinkInput(InputTarget& target, base::Loop& loop, std::function<std::string()> who);
  ~LinkInput();

  // How the peer's keys read: Command as Super (a "linux" viewer), and keys
  // by place rather than by letter (a computer that is not a deck).
  void SetKind(bool super_command, bool by_place);
  // One input record of the controlling link (MOUSE_ABS .. RELEASE_ALL, but
  // UNLOCK), as its link hands it on: handled now, or held behind the ones
  // held already. True when it is the first held: the caller then has Resume
  // called once the session's opening is over. Never waits on the screen.
  bool Take(uint8_t kind, std::span<const uint8_t> payload, bool deck, Desk desk);
  // The session's opening is over: the held records are handled in order
  // when it opened, and let go (the log says how many) when it didn't.
  void Resume(bool opened);
  // One input record, handled now.
  void Handle(uint8_t kind, std::span<const uint8_t> payload, bool deck);
  // True when this MOUSE_BUTTON is to be dropped: a press that only brings
  // the real pointer back onto the shown display, and its release.
  bool ClicksElsewhere(uint8_t button, bool down, bool deck);
  bool HoldsButton();
  // Lets go of every key and button held down.
  void ReleaseAll();
  // The link is closing: text still being typed and the held records go no further. From any thread.
  void Stop();

 private:
  void Button(uint8_t button, bool down);
  void Key(uint16_t mac, uint8_t state, uint32_t flags);
  void Scroll(uint8_t phase, uint8_t momentum, float dx, float dy);
  void Action(uint8_t action);
  void TypeText(std::string_view text);
  void Tap(const std::vector<uint32_t>& codes);
  // The scroll smoother's output: steps quantised with carry_, then Scroll on the input.
  void AxisOut(bool end, double x, double y);

  struct Held {
    uint8_t kind;
    base::Bytes payload;
    bool deck;
  };
  // Under hold_mu_: one more held record, merged into the last when both are moves of one kind.
  void HoldLocked(uint8_t kind, std::span<const uint8_t> payload, bool deck);

  InputTarget& target_;
  const std::function<std::string()> who_;
  std::atomic<bool> stopped_{false};
  std::mutex hold_mu_;  // over the four below
  bool holding_ = false;  // from the first held record until Resume has handled the last
  std::deque<Held> held_;
  size_t held_bytes_ = 0;
  size_t refused_ = 0;  // records past the bound since holding began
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
