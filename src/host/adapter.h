#pragma once
// The host's side of the screen: the remote session, the pointer model and
// the CURSOR records, the screen's own events (why the picture waits,
// pointer shapes, a changed screen), the display list and switching. Its
// tellings run in order on one strand; whatever may wait on the desktop (its
// session's opening, its displays) runs in order on the screen's lane, so no
// link's records wait on a desktop that stops answering.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/loop.h"
#include "core/base/service.h"
#include "host/config.h"
#include "host/pointer.h"
#include "host/records.h"
#include "host/screen/screen.h"

namespace quillmere::host {

class Link;

// The remote session of the screen, opened when first needed and again after
// it broke, with a pause after a failed open. The lock is never held while
// the screen is asked for a session, so Current never waits for an opening.
class RemoteSession {
 public:
  RemoteSession(screen::Screen& scr, base::Duration retry) : scr_(scr), retry_(retry) {}
  // The live session, or null; never waits on the screen.
  std::shared_ptr<screen::Session> Current();
  // The live session, opening one when none lives (not within the pause
  // after a failed open); may wait on the screen, so only the lane calls it.
  // opened: called with a fresh session.
  std::shared_ptr<screen::Session> Open(const std::function<void(screen::Session&)>& opened);
  // Whether the pause after a failed open runs now: Open opens nothing then.
  bool Resting();
  void Close();

 private:
  screen::Screen& scr_;
  const base::Duration retry_;
  std::mutex mu_;
  std::shared_ptr<screen::Session> session_;
  std::optional<base::Clock::time_point> failed_at_;
};

class ScreenAdapter {
 public:
  // What the adapter needs of the picture.
  struct Picture {
    std::function<std::shared_ptr<Link>()> watcher;
    std::function<void(const std::shared_ptr<Link>&)> watch;  // makes the watcher's stream again
  };
  static constexpr const char* kNoDesktop = "no_desktop";

  ScreenAdapter(screen::Screen& scr, base::Loop& loop, const base::Lifetime& life, const Durations& waits);
  // Before any other call.
  void Join(Picture picture);
  // Starts listening to the screen's events; Detach stops it.
  void Attach();
  void Detach();

  // The live session, or null while none is open (one is then opened on the
  // lane, for the input that follows); never waits on the screen.
  std::shared_ptr<screen::Session> Session();
  // On the lane: the live session, opened when none lives.
  std::shared_ptr<screen::Session> OpenSession();
  // Off the loop: the live session, or one the lane opens within the wait;
  // null when none came in time.
  std::shared_ptr<screen::Session> SessionWithin(base::Duration wait);
  // On the lane, after the steps queued before it: then gets the live
  // session, opened when none lived; null when none could be.
  void AfterOpening(std::function<void(std::shared_ptr<screen::Session>)> then);
  // Whether no session opens now, in the pause after a failed open.
  bool SessionResting() { return session_.Resting(); }
  void CloseSession() { session_.Close(); }
  // Runs step on the lane after the steps queued before it, while the host lives.
  void OnLane(std::function<void()> step);
  screen::Screen& screen() { return scr_; }
  bool Watched() const { return screen::As<screen::Watched>(&scr_) != nullptr; }

  // The pointer model (x, y in the shown display's pixels); both move the session's input too.
  PointerModel& pointer() { return ptr_; }
  void PointTo(screen::Input& in, double x, double y);
  void PointBy(screen::Input& in, double dx, double dy);
  void PointerOntoScreen();
  double Scale();

  // Why the picture waits (the screen's word) and why none can be made (the host's).
  void PictureWaits(const std::string& reason);
  void PictureStuck(const std::string& reason);
  // Sends the watcher a fresh STATUS, in order with the other tellings.
  void TellWatcher();
  StatusFacts Facts(const Link& link);

  // On the lane, as the screen's display list is asked for.
  void SendDisplays(Link& link);
  void SelectDisplay(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  // Shows the display holding this window's rectangle (desktop pixels) when it is another one.
  void FollowWindow(const std::shared_ptr<Link>& link, int x, int y, int w, int h);
  // On the lane: shows the display the link asked for, before its stream is made.
  void ShowAsked(Link& link);

 private:
  std::pair<std::string, std::string> WaitSaid(const Link& link);  // text, reason word
  std::pair<int, int> Points();
  void ShapeSeen(const screen::Shape& shape);
  void ScreenChanged();
  void SelectOnLane(screen::Displays& d, const std::shared_ptr<Link>& link, const base::Bytes& payload);
  void FollowOnLane(screen::Displays& d, const std::shared_ptr<Link>& link, int x, int y, int w, int h);
  void ShowDisplay(const std::shared_ptr<Link>& link, const std::string& uuid);
  void PointerBack(const std::shared_ptr<Link>& link, int64_t before, int tries);
  void Moved();
  void SendCursor();

  screen::Screen& scr_;
  base::Loop::Strand strand_;
  const base::Lifetime& life_;
  const Durations& waits_;
  RemoteSession session_;
  // The screen's lane, and whether an opening of the session for input is queued on it.
  base::Service lane_;
  std::atomic<bool> opening_{false};
  Picture picture_;
  PointerModel ptr_;

  std::mutex mu_;
  std::optional<screen::Shape> shape_;
  std::string wait_;   // why the screen says the picture waits
  std::string stuck_;  // why the host cannot make a picture
  bool cursor_due_ = false;
  base::Clock::time_point cursor_at_{};
  // The display shown to follow a window, the link it was shown to, and
  // the display that link had asked for then.
  struct Followed {
    std::weak_ptr<Link> link;
    std::string uuid;
    std::optional<std::string> asked;
  } followed_;
};

}  // namespace quillmere::host
