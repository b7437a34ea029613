#pragma once
// Runs one bus connection's events (signals, replies, timeouts) on a thread
// of its own. When the bus goes away under it the loop logs one line, ends,
// and says so; the process goes on, and the owner fails or reconnects on its
// next use.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace quillmere::desktop {

class BusLoop {
 public:
  // Starts at once. `name` tags the log line; `closed` is called on the
  // loop's thread once the bus went away (it must not stop or destroy the loop).
  BusLoop(sdbus::IConnection& conn, std::string name, std::function<void()> closed = {});
  // Stops; the connection must outlive the loop.
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Leaves the loop and waits for its thread; from any thread but the loop's.
  // Later calls do nothing.
  void Stop();
  // Whether the bus went away under the loop; true once the log line and `closed` are done.
  bool Closed() const { return closed_.load(); }

 private:
  void Run();

  sdbus::IConnection& conn_;
  const std::string name_;
  const std::function<void()> on_closed_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace quillmere::desktop
