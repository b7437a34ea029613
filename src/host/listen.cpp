// The link port: accepts TCP connections and serves each as a link.

#include "base/log.h"
#include "host/host.h"
#include "wire/tcp_framer.h"

namespace quillmere::host {

base::Status Host::Listen(const std::string& address) {
  auto listener = wire::ListenTcp(address);
  if (!listener) return base::Fail(listener.error());
  std::shared_ptr<wire::TcpListener> l = std::move(*listener);
  {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(l);
  }
  int none = 0;
  listen_port_.compare_exchange_strong(none, l->Port());
  base::Logf("host: listening on %s", address);
  Spawn([this, l] {
    while (!life_.Done()) {
      auto conn = l->Accept();
      if (!conn) {
        if (life_.Done()) return;
        base::Logf("host: accept: %v", conn.error());
        life_.SleepFor(std::chrono::seconds(1));
        continue;
      }
      (void)(*conn)->SetNoDelay(true);
      (void)(*conn)->SetSendBuffer(1 << 20);
      const std::string remote = (*conn)->RemoteAddr();
      auto framer = std::make_shared<std::unique_ptr<wire::Framer>>(std::make_unique<wire::TcpFramer>(std::move(*conn)));
      Spawn([this, framer, remote] { Serve(std::move(*framer), remote, false); });
    }
  });
  return base::Ok();
}

}  // namespace quillmere::host
