#include "host/host.h"

#include "base/log.h"

namespace quillmere::host {

Host::Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg)
    : cfg_(std::move(cfg)), store_(store), scr_(std::move(scr)), start_(base::Clock::now()) {}

std::unique_ptr<Host> Host::NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg) {
  std::unique_ptr<Host> h(new Host(store, std::move(scr), std::move(cfg)));
  const screen::Pixels size = h->scr_->Size();
  {
    std::lock_guard p(h->ptr_.mu);
    h->ptr_.w = size.w;
    h->ptr_.h = size.h;
    h->ptr_.x = size.w / 2.0;
    h->ptr_.y = size.h / 2.0;
  }
  if (auto* watched = screen::As<screen::Watched>(h->scr_)) {
    Host* host = h.get();
    screen::Events events;
    events.Pointer = [host](double x, double y, bool) {
      std::lock_guard p(host->ptr_.mu);
      host->ptr_.x = x;
      host->ptr_.y = y;
    };
    events.Waiting = [host](const std::string& reason) { host->PictureWaits(reason); };
    watched->Watch(std::move(events));
  }
  if (auto* locker = screen::As<screen::Locker>(h->scr_); locker != nullptr && locker->Lockable()) {
    Host* host = h.get();
    const bool locked = locker->Locked();
    h->Spawn([host, locker, locked] { host->LockLoop(*locker, locked); });
  }
  return h;
}

Host::~Host() {
  // Nothing may outlive the host: stop accepting, end every link, then wait for all tasks.
  life_.Cancel();
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& l : listeners_) (void)l->Close();
  }
  for (const auto& l : Matching()) l->CloseFramer();
  {
    std::lock_guard lock(mu_);
    StopEncoderLocked();
  }
  tasks_.Wait();
  std::lock_guard lock(rmu_);
  if (remote_) remote_->Close();
}

}  // namespace quillmere::host
