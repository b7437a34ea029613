#include "host/host.h"

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "pairlink/pairlink.h"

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
  for (const auto& itf : pairlink::SystemInterfaces()) {
    for (const auto& a : itf.addrs) {
      boost::system::error_code e2;
      if (boost::asio::ip::make_address(a, e2) == addr && !e2) return true;
    }
  }
  return false;
}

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
  // An armed setup code is for its phone only, never for this computer itself.
  if (!h->cfg_.setup_from_here) h->store_.SetFromHere(FromHere);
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
