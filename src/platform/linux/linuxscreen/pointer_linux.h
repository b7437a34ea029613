#pragma once
// The pointer: its place and look as the cast tells them with a picture, its
// look as the shell tells it when the cast does not, and the arrow drawn into
// the picture for a watcher that asks for one.

#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"
#include "host/screen/screen.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/linuxscreen/slot.h"
#include "platform/linux/vscreen/picture.h"

struct spa_buffer;
namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace quillmere::linuxscreen {

// The pointer as a picture's buffer tells it: its place in the monitor's
// pixels, and its look, which comes only when it changed.
struct CastPointer {
  double x = 0, y = 0;
  std::optional<host::screen::Shape> look;
};
// Nothing while the cast shows no pointer. The look's bitmap is read only
// where it lies within the buffer's room for it, and only in the four 8-bit
// RGB orders.
std::optional<CastPointer> PointerIn(const spa_buffer& buf);

// A white arrow with a black edge, its tip at (x, y), into the luma plane.
void DrawPointer(const vscreen::Planes& p, int x, int y);

// The pointer's look as the shell tells it. The pointer a phone moves or
// clicks shows in the cast with its look; but the compositor may not record
// that (nor anything while the screen is still). The shell is asked one ask
// at a time, and its answer comes on the look's own bus loop, so no caller
// and no close waits for a shell that stops answering; a look the cast told
// meanwhile is newer and stays. What it tells goes to the slot and its shape watcher.
class ShellLook {
 public:
  // conn: a connection of its own: none of its replies can go to another's
  // loop. limit: how long an ask waits for the shell's answer.
  ShellLook(std::unique_ptr<sdbus::IConnection> conn, std::shared_ptr<Slot> slot, base::Duration limit);
  ~ShellLook();
  ShellLook(const ShellLook&) = delete;
  ShellLook& operator=(const ShellLook&) = delete;

  // Asks now, unless an ask is running.
  void Ask();
  // Asks while no look is known, at most every tenth of a second.
  void Seek();
  // Asks no more, drops the ask running, and lets the shell's connection go.
  void Close();

 private:
  void Told(std::optional<host::screen::Shape> shape, uint64_t asked);

  const std::shared_ptr<Slot> slot_;
  const base::Duration limit_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> shell_;  // the shell's extension
  std::unique_ptr<desktop::BusLoop> loop_;  // its answers, before the proxy and connection go
  // Over an ask's call and the close. The answer, on the loop, comes while
  // the bus library holds its own lock, which a call takes too: it takes
  // only ask_mu_, which no call is made under.
  std::mutex call_mu_;
  std::mutex ask_mu_;
  bool asking_ = false, closed_ = false;  // under ask_mu_
  std::mutex seek_mu_;
  base::Clock::time_point last_seek_{};  // under seek_mu_
};

}  // namespace quillmere::linuxscreen
