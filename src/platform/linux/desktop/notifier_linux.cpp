#include "platform/linux/desktop/notifier.h"

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/log.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/desktop.h"

namespace quillmere::desktop {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

Notifier::Notifier(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}

Notifier::~Notifier() {
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IProxy> proxy;
  std::unique_ptr<BusLoop> loop;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    proxy = std::move(proxy_);
    loop = std::move(loop_);
  }
  loop.reset();
  proxy.reset();
  conn.reset();
  {
    std::lock_guard lock(qmu_);
    done_ = true;
  }
  qcv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Notifier::Watch() {
  for (;;) {
    std::pair<uint32_t, bool> sig;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return done_ || !signals_.empty(); });
      if (done_) return;
      sig = signals_.front();
      signals_.pop_front();
    }
    Handle(sig.first, sig.second);
  }
}

base::Status Notifier::ConnLocked() {
  if (conn_ && !loop_->Closed()) return base::Ok();
  // A bus that went away is left for a new connection (the old one's loop has ended).
  loop_.reset();
  proxy_.reset();
  conn_.reset();
  auto c = d_->Connect();
  if (!c) return base::Fail(c.error());
  try {
    auto proxy = sdbus::createProxy(**c, kService, kPath);
    auto queue = [this](uint32_t id, bool invoked) {
      {
        std::lock_guard lock(qmu_);
        signals_.emplace_back(id, invoked);
      }
      qcv_.notify_one();
    };
    proxy->uponSignal("ActionInvoked").onInterface(kService).call([queue](uint32_t id, const std::string&) {
      queue(id, true);
    });
    proxy->uponSignal("NotificationClosed").onInterface(kService).call([queue](uint32_t id, uint32_t) {
      queue(id, false);
    });
    proxy->finishRegistration();
    loop_ = std::make_unique<BusLoop>(**c, "desktop: notifications");
    conn_ = std::move(*c);
    proxy_ = std::move(proxy);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
  } catch (const sdbus::Error& e) {
    return base::Fail(e.getMessage());
  }
  return base::Ok();
}

void Notifier::Notify(const std::string& title, const std::string& body, const std::string& open) {
  std::lock_guard lock(mu_);
  if (auto s = ConnLocked(); !s) {
    base::Logf("desktop: notification: %v", s.error());
    return;
  }
  std::vector<std::string> actions;
  if (!open.empty()) actions = {"default", "Show"};
  std::map<std::string, sdbus::Variant> hints{{"desktop-entry", sdbus::Variant(std::string("org.gnome.Nautilus"))}};
  uint32_t id = 0;
  try {
    proxy_->callMethod("Notify")
        .onInterface(kService)
        .withArguments(std::string("Quillmere"), uint32_t{0}, std::string("folder-download"), title, body, actions,
                       hints, int32_t{-1})
        .storeResultsTo(id);
  } catch (const sdbus::Error& e) {
    base::Logf("desktop: notification: %s", e.getMessage().empty() ? e.getName() : e.getMessage());
    return;
  }
  if (!open.empty()) click_[id] = open;
}

void Notifier::Handle(uint32_t id, bool invoked) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = click_.find(id);
    if (it == click_.end()) return;
    path = it->second;
    click_.erase(it);
  }
  if (!invoked || path.empty()) return;
  if (auto s = d_->Open(path); !s) base::Logf("desktop: %v", s.error());
}

size_t Notifier::Pending() {
  std::lock_guard lock(mu_);
  return click_.size();
}

}  // namespace quillmere::desktop
