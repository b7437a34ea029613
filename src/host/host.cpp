#include "host/host.h"

#include "base/log.h"

namespace quillmere::host {

Host::Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg)
    : cfg_(std::move(cfg)), store_(store), scr_(std::move(scr)), start_(base::Clock::now()) {}

std::unique_ptr<Host> Host::NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg) {
  std::unique_ptr<Host> h(new Host(store, std::move(scr), std::move(cfg)));
  const screen::Pixels size = h->scr_->Size();
  h->ptr_.Resize(size.w, size.h);
  h->ptr_.To(size.w / 2.0, size.h / 2.0);
  h->WatchScreen();
  Host* host = h.get();
  h->Spawn([host] { host->CursorLoop(); });
  return h;
}

Host::~Host() {
  // Nothing may outlive the host: the screen's events stop coming here, then
  // stop accepting, end every link, and wait for all tasks.
  if (auto* watched = screen::As<screen::Watched>(scr_)) watched->Watch({});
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
