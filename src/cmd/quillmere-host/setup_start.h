#pragma once
// The setup-code host of a plain `run`: made before the host (its report of
// a setup code's one try goes into the host's settings), started once the
// link port and the relay client are up, and stopped with the run.

#include <functional>
#include <memory>
#include <thread>

#include "cmd/quillmere-host/global_flags.h"
#include "core/base/context.h"
#include "host/config.h"
#include "host/setuphost/setup_host.h"
#include "net/relayaddr/relayaddr.h"
#include "net/store/store.h"

namespace quillmere::cmd {

class SetupRun {
 public:
  // relay: the host's list, none when the relay is off.
  SetupRun(const GlobalFlags& flags, store::Store& store, const std::shared_ptr<relayaddr::List>& relay);
  // Stops the request loop and removes setup-ready.
  ~SetupRun();

  // The host's settings for setup codes: the one try's report, and whether
  // this computer itself may try an armed code (development builds only).
  void Configure(host::Config& cfg);
  // Resumes a kept code, starts the request loop, and takes QM_SETUP_CODE
  // (development builds) and the -setup flag.
  void Start(std::function<bool()> relay_up);
  // An interrupt or terminate signal: a pending code is withdrawn.
  void Quit() { host_->Quit(); }
  host::setuphost::SetupHost& host() { return *host_; }

 private:
  const GlobalFlags& flags_;
  store::Store& store_;
  host::setuphost::Lookup dev_;
  std::unique_ptr<host::setuphost::SetupHost> host_;
  base::Context stop_ = base::Context::Background().Child();
  std::thread watch_;
};

// A second start with -setup where a host already runs hands it the code.
void HandSetupToRunning(const GlobalFlags& flags);

}  // namespace quillmere::cmd
