#pragma once
// Desktop notifications through the session's notification service: each one
// that names something to open remembers it, and a click or its "Show"
// action opens that with the desktop's default handler.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace quillmere::desktop {

class BusLoop;
class Desktop;

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<Desktop> d);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows one notification; failures are logged. A click opens `open` when it is not empty.
  void Notify(const std::string& title, const std::string& body, const std::string& open);
  // The notifications that still open something.
  size_t Pending();

 private:
  base::Status ConnLocked();
  // The watcher: handles the service's signals in order, off the bus's own thread.
  void Watch();
  void Handle(uint32_t id, bool invoked);

  const std::shared_ptr<Desktop> d_;
  std::mutex mu_;  // over conn_, proxy_, loop_, click_
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::unique_ptr<BusLoop> loop_;
  std::map<uint32_t, std::string> click_;

  std::mutex qmu_;  // over signals_ and done_
  std::condition_variable qcv_;
  std::deque<std::pair<uint32_t, bool>> signals_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace quillmere::desktop
