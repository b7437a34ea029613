/*
 * Opens the viewer's local page and keeps it running until it ends by itself or a signal cancels
 * its context. The flags are checked first, then the signal wait is set up on the shared loop, and
 * the viewer runs in the calling thread.
 */
#include "cmd/quillmere-host/view_command.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "cmd/quillmere-host/version.h"
#include "core/base/flags.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "host/machine.h"
#include "viewer/app/run.h"

namespace quillmere::cmd {

int ViewCommand(const Invocation& inv) {
  base::FlagSet fs;
  int64_t port = 0;
  bool no_open = false;
  fs.Int("port", &port, 0, "the page's port on 127.0.0.1 (0: any free one)");
  fs.Bool("no-open", &no_open, false, "print the page's address instead of opening a browser");
  auto rest = fs.Parse(inv.args);
  // The order matters: rest can be looked into only after a good parse. The message follows the
  // same order, so with no words left over the port must be at fault, as with -port 70000.
  if (!rest || !rest->empty() || port < 0 || port > 65535) {
    const int status = UsageError(inv, "view",
                                  !rest          ? rest.error().message()
                                  : rest->empty() ? base::Sprintf("-port %d: give a port from 1 to 65535 (0: any "
                                                                  "free one)",
                                                                  port)
                                                  : NotItsWord(rest->front()));
    inv.err << fs.Defaults();
    return status;
  }
  // An interrupt or a terminate signal ends the viewer in order.
  const base::Context ctx = base::Context::Background().Child();
  boost::asio::signal_set signals(base::Loop::Shared().io(), SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    // Cancelling the wait also calls this handler, with an error set; only a real signal may
    // cancel the context.
    if (!ec) ctx.Cancel();
  });
  viewer::app::Config cfg{inv.flags.dir, inv.flags.name, host::Model(), kVersion, 1};
  const auto st = viewer::app::Run(ctx, int(port), no_open, cfg, viewer::app::RealBackend(), inv.out);
  boost::system::error_code ignored;
  // The wait is dropped once the viewer has ended, whatever its result, and a failure to drop it
  // doesn't change the status.
  signals.cancel(ignored);
  if (!st) {
    inv.err << st.error().message() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace quillmere::cmd
