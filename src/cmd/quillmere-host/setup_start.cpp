#include "cmd/quillmere-host/setup_start.h"

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/log.h"
#include "core/netif/netif.h"
#include "net/pairlink/pairlink.h"

namespace quillmere::cmd {

SetupRun::SetupRun(const GlobalFlags& flags, store::Store& store, const std::shared_ptr<relayaddr::List>& relay)
    : flags_(flags), store_(store), dev_(host::setuphost::DevelopmentEnv(kBuild)) {
  host_ = std::make_unique<host::setuphost::SetupHost>(store, flags.dir);
  host_->relay.relay = host::setuphost::SetupRelay(relay, dev_);
  host_->relay.os = platform::OsName();
  host_->relay.agent = std::string("quillmere-host/") + kVersion;
  const bool relay_on = relay != nullptr;
  host_->fields = [this, relay_on] {
    pairlink::LinkInfo info;
    info.host_id = store_.HostIDHex();
    info.name = flags_.name;
    info.room = store_.Room();
    info.os = platform::OsName();
    info.relay_on = relay_on;
    info.port = static_cast<int>(flags_.port);
    if (!flags_.relay_only) info.addrs = pairlink::Addresses(netif::SystemInterfaces());
    return pairlink::PairingFields(info);
  };
  host_->refuse = host::setuphost::SetupRefusal(!flags.review_code.empty(), flags.relay_only);
  host_->own_code = [this] {
    if (base::Status s = host::setuphost::OwnCodeUp(store_); !s) base::Logf("host: %s: %v", "opening pairing", s.error());
  };
}

SetupRun::~SetupRun() {
  stop_.Cancel();
  if (watch_.joinable()) watch_.join();
  host_.reset();
  host::setuphost::NotReady(flags_.dir);
}

void SetupRun::Configure(host::Config& cfg) {
  cfg.setup_tried = [h = host_.get()](const std::string& code, bool ok, const std::string& device) {
    h->Tried(code, ok, device);
  };
  cfg.setup_from_here = host::setuphost::SetupFromHere(dev_);
}

void SetupRun::Start(std::function<bool()> relay_up) {
  host_->relay_up = std::move(relay_up);
  (void)host_->Resume();
  watch_ = std::thread([this] { host_->Watch(stop_); });
  if (const std::string code = dev_("QM_SETUP_CODE"); !code.empty()) host_->RequestLater("QM_SETUP_CODE", code, false);
  if (!flags_.setup.empty()) host_->RequestLater("setup flag", flags_.setup, true);
}

void HandSetupToRunning(const GlobalFlags& flags) {
  if (flags.setup.empty()) return;
  if (base::Status s = host::setuphost::WriteSetupRequest(flags.dir, {host::setuphost::NewSetupID(), flags.setup, true}); !s) {
    base::Logf("setup code: couldn't hand it to the Quillmere running (%v)", s.error());
  }
}

}  // namespace quillmere::cmd
