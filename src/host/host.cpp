#include "host/host.h"

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "netif/netif.h"

namespace quillmere::host {

Host::Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg)
    : cfg_(std::move(cfg)), store_(store), scr_(std::move(scr)), start_(base::Clock::now()) {}

// Whether a pairing source (an address, or "relay") is this computer itself.
bool FromHere(std::string_view source) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(source), ec);
  if (ec) return false;
  if (addr.is_loopback() || (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
                             boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback())) {
    return true;
  }
  for (const auto& itf : netif::SystemInterfaces()) {
    for (const auto& a : itf.addrs) {
      boost::system::error_code e2;
      if (boost::asio::ip::make_address(a, e2) == addr && !e2) return true;
    }
  }
  return false;
}

std::vector<std::string> Host::Caps() const {
  std::vector<std::string> caps = {"buttons", "release", "keyRepeat", "takeover", "fling", "deck", "controlWhilePaused"};
  if (screen::As<screen::Displays>(scr_) != nullptr) caps.push_back("displays");
  if (auto* l = screen::As<screen::Locker>(scr_); l != nullptr && l->Lockable()) caps.push_back("unlock");
  if (auto* a = screen::As<screen::Attender>(scr_); a != nullptr && a->CanAttend()) caps.push_back("ctrlAltDel");
  return caps;
}

std::unique_ptr<Host> Host::NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg) {
  std::unique_ptr<Host> h(new Host(store, std::move(scr), std::move(cfg)));
  const screen::Pixels size = h->scr_->Size();
  h->ptr_.Resize(size.w, size.h);
  h->ptr_.To(size.w / 2.0, size.h / 2.0);
  // An armed setup code is for its phone only, never for this computer itself.
  if (!h->cfg_.setup_from_here) h->store_.SetFromHere(FromHere);
  h->WatchScreen();
  Host* host = h.get();
  h->Spawn([host] { host->CursorLoop(); });
  if (auto* locker = screen::As<screen::Locker>(h->scr_); locker != nullptr && locker->Lockable()) {
    const bool locked = locker->Locked();
    h->Spawn([host, locker, locked] { host->LockLoop(*locker, locked); });
  }
  return h;
}

Host::~Host() {
  // Nothing may outlive the host: the screen's events stop coming here, then
  // stop accepting, end every link, and wait for all tasks.
  if (auto* watched = screen::As<screen::Watched>(scr_)) watched->Watch({});
  life_.Cancel();
  {
    std::lock_guard lock(roster_mu_);
    closing_ = true;
  }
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
