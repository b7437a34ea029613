#pragma once
// Input injection on the input desktop. Each Inputs sends all its events from
// one thread of its own that follows the desktop receiving input (the secure
// desktop too, when the process runs as the system), one piece of work at a
// time in the order callers hand them over. The Windows calls sit behind
// InputDesk (inject_windows.cpp) so the logic runs against scripts on Linux.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "host/screen/screen.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/keys.h"

namespace quillmere::winscreen {

// Windows mouse-event flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseAbsolute = 0xC001;  // move, on the virtual desktop, absolute

struct MouseRecord {
  int32_t dx = 0, dy = 0;
  uint32_t data = 0, flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

// The Windows input, desktop, session and registry calls the injection and the
// lock screen need. Desktop handles are opaque; 0 is none.
class InputDesk {
 public:
  virtual ~InputDesk() = default;
  // One SendInput call each.
  virtual void SendKeys(const std::vector<Stroke>& strokes) = 0;
  virtual void SendMouse(const std::vector<MouseRecord>& records) = 0;
  // The keyboard layout of the window in front, and a virtual key's scan code in a layout (0 when none).
  virtual uintptr_t LayoutInFront() = 0;
  virtual uint16_t ScanFor(uint16_t vk, uintptr_t layout) = 0;
  // The pointer in virtual-desktop pixels.
  virtual std::optional<std::pair<int, int>> PointerAt() = 0;
  virtual Area VirtualDesktop() = 0;

  virtual uintptr_t OpenInputDesktop() = 0;
  // "?" when it cannot be read.
  virtual std::string DesktopName(uintptr_t desk) = 0;
  virtual uintptr_t ThreadDesktop() = 0;
  virtual bool SetThreadDesktop(uintptr_t desk) = 0;
  virtual void CloseDesktop(uintptr_t desk) = 0;

  // This process's Remote Desktop Services session.
  virtual std::optional<uint32_t> SessionId() = 0;
  // The raw answers of the session queries (user name, extended information); nothing when the call failed.
  virtual std::optional<base::Bytes> SessionUserName(uint32_t id) = 0;
  virtual std::optional<base::Bytes> SessionInfoEx(uint32_t id) = 0;
  virtual void LockWorkStation() = 0;
  // Values under HKEY_LOCAL_MACHINE; nothing when the key or value cannot be read.
  virtual std::optional<uint32_t> RegistryNumber(std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> RegistryText(std::string_view key, std::string_view value) = 0;

  // Steady-clock nanoseconds of the latest input handed over, read by the picture stream.
  std::atomic<int64_t> last{0};
};

// The real input desktop (Windows builds only).
std::shared_ptr<InputDesk> NewWindowsDesk();

// The process-wide request for the secure attention sequence; set only where
// the service can raise it. The hook answers whether the request went on.
void SetAttentionHook(std::function<bool()> hook);
std::function<bool()> AttentionHook();

// Overwrites strokes that may carry a secret, then empties the list.
void WipeStrokes(std::vector<Stroke>& strokes);

// Keeps the calling thread on the input desktop.
class DeskFollower {
 public:
  explicit DeskFollower(InputDesk& desk) : desk_(desk) {}
  // Binds to the current input desktop: whether that was a switch (the first
  // binding to Default is none), and the followed desktop's name.
  std::pair<bool, std::string> Follow();
  // Back to the thread's own desktop.
  void Close();
  const std::string& name() const { return name_; }

 private:
  InputDesk& desk_;
  uintptr_t bound_ = 0;
  uintptr_t home_ = 0;
  std::string name_;
};

// Normalised absolute coordinates (0 to 65535, the pixel's centre) on a w×h desktop.
std::pair<int32_t, int32_t> Absolute(int w, int h, double x, double y);

// Wheel units not sent yet: 12 per scroll unit, the vertical axis turned round.
struct Wheel {
  double carry[2] = {0, 0};
  std::pair<int32_t, int32_t> Steps(bool reset, double dx, double dy);
};

class Inputs final : public host::screen::Input {
 public:
  // shown: the shown monitor, whose corner is the origin of MoveTo.
  Inputs(std::shared_ptr<InputDesk> desk, std::function<Monitor()> shown);
  ~Inputs() override;

  void Button(int32_t code, bool down) override;
  void Key(uint32_t code, bool down) override;
  void Keysym(uint32_t keysym, bool down) override;
  void MoveBy(double dx, double dy) override;
  void MoveTo(double x, double y) override;
  void Scroll(double dx, double dy, uint32_t flags) override;

  // Runs fn with the followed desktop's name on the input thread and waits
  // for it; at once, without running it, once stopped.
  void On(const std::function<void(const std::string& desk)>& fn);
  // Lets go of whatever is still held down, then ends the thread; later operations do nothing.
  void Stop();

  // On the input thread: one SendInput call each.
  void Keys(const std::vector<Stroke>& strokes);
  void Mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags);
  void MoveToNow(double x, double y);

 private:
  struct Work {
    const std::function<void(const std::string&)>* fn;
    bool done = false;
  };
  void Loop();

  std::shared_ptr<InputDesk> desk_;
  std::function<Monitor()> shown_;

  std::mutex mu_;  // guards the wheel, the Ctrl and Alt state and what is held
  Wheel wheel_;
  bool ctrl_[2] = {false, false};
  bool alt_[2] = {false, false};
  std::set<uint32_t> keys_held_;
  std::set<int32_t> buttons_held_;

  std::mutex qmu_;  // guards the queue and the thread's life
  std::condition_variable qcv_;
  std::deque<Work*> queue_;
  bool started_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace quillmere::winscreen
