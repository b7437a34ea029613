#include "platform/linux/desktop/bus_loop_linux.h"

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/log.h"

namespace quillmere::desktop {

BusLoop::BusLoop(sdbus::IConnection& conn, std::string name, std::function<void()> closed)
    : conn_(conn), name_(std::move(name)), on_closed_(std::move(closed)) {
  thread_ = std::thread([this] { Run(); });
}

BusLoop::~BusLoop() { Stop(); }

void BusLoop::Stop() {
  if (!thread_.joinable()) return;
  // An exit asked before the loop entered still ends it: the request is kept until read.
  try {
    conn_.leaveEventLoop();
  } catch (const sdbus::Error&) {
  }
  thread_.join();
}

// sdbus-c++'s own loop, on a thread of ours: it wakes for calls made from
// other threads, and what it throws when the bus ends is caught here rather
// than ending the process.
void BusLoop::Run() {
  try {
    conn_.enterEventLoop();
  } catch (const sdbus::Error& e) {
    base::Logf("%s: the session bus closed: %s", name_, e.getMessage().empty() ? e.getName() : e.getMessage());
    if (on_closed_) on_closed_();
    closed_ = true;  // last: once it is seen, the loop has said all it will
  }
}

}  // namespace quillmere::desktop
