// The link port: accepts TCP connections and serves each as a link.

#include "core/base/log.h"
#include "host/host.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::host {

// Binds the address, then accepts in a spawned task, so the call returns without waiting for any
// connection. Only a failed bind reaches the caller; later accept failures are logged and retried
// until the host stops. Each accepted connection is wrapped in a framer with its own frame limits
// and handed to Start as a link that is not relayed.
base::Status Host::Listen(const std::string& address) {
  auto listener = wire::ListenTcp(address);
  if (!listener) return base::Fail(listener.error());
  std::shared_ptr<wire::TcpListener> l = std::move(*listener);
  {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(l);
  }
  int none = 0;
  // Succeeds only while the port is still 0, so with several listeners the first one's port stays.
  listen_port_.compare_exchange_strong(none, l->Port());
  base::Logf("host: listening on %s", address);
  tasks_.Spawn([this, l] {
    while (!stopping_.Done()) {
      auto conn = l->Accept();
      if (!conn) {
        // An accept that fails after stopping began ends the task without a log line.
        if (stopping_.Done()) return;
        base::Logf("host: accept: %v", conn.error());
        stopping_.SleepFor(cfg_.waits.accept_retry);
        continue;
      }
      (void)(*conn)->SetNoDelay(true);
      (void)(*conn)->SetSendBuffer(1 << 20);
      // Read before the connection is moved into the framer below.
      const std::string remote = (*conn)->RemoteAddr();
      wire::FrameLimits limits{.budget = frames_,
                               .owner = SourceOf(remote),
                               .min_rate = cfg_.frame_min_rate,
                               .rate_window = cfg_.waits.frame_rate_window,
                               .clock = cfg_.read_clock};
      Start(NewLink(std::make_unique<wire::TcpFramer>(std::move(*conn), cfg_.waits.write, std::move(limits)), remote,
                    false));
    }
  });
  return base::Ok();
}

}  // namespace quillmere::host
