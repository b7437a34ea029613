// Linux has no Windows service: the queries say so and the rest fails. The
// worker's side alone is the same on both: a worker started with its pipes'
// descriptors and a stop descriptor (the reading end of a pipe its parent
// holds) runs as it does under the service, so the role can be tried here.

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "core/base/log.h"
#include "core/base/loop.h"
#include "host/workbridge/pipe.h"
#include "net/store/folders.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {

namespace {

base::Error NotHere() { return base::Error("the Quillmere service is a Windows service"); }

// The wait on the stop descriptor, on the shared loop: it costs no thread,
// and ends with the stop whichever side asked it. Its handlers run on its
// strand, and the pending read holds it; the descriptor closes with it.
struct StopWait {
  StopWait(base::Context stop, base::Loop::Strand strand) : stop(std::move(stop)), pipe(std::move(strand)) {}
  const base::Context stop;
  boost::asio::posix::stream_descriptor pipe;
  char byte = 0;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

}  // namespace

std::filesystem::path DataDir() { return store::ServiceDir(); }
std::filesystem::path ProgramDir() { return {}; }
bool Installed() { return false; }
bool IsSystem() { return false; }
bool IsElevated() { return false; }
base::Status Run(std::span<const std::string>) { return base::Fail(NotHere()); }
std::unique_ptr<Machine> ThisMachine() { return nullptr; }
void UseAttention(uint64_t) {}
bool Attention() { return false; }
// A byte on the stop descriptor, its end when the parent is gone, or a
// failed read asks the stop; a descriptor that can't be waited on asks it at
// once. The descriptor is this process's for the wait, closed when it ends.
base::Context Stopped(const StartedArgs& args) {
  const base::Context stop = base::Context::Background().Child();
  const uint64_t fd = args.Handle("stop");
  auto wait = std::make_shared<StopWait>(stop, base::Loop::Shared().NewStrand());
  boost::system::error_code ec;
  if (fd > uint64_t(INT_MAX)) {
    ec = boost::asio::error::bad_descriptor;
  } else {
    wait->pipe.assign(static_cast<int>(fd), ec);
  }
  if (ec) {
    base::Logf("the stop descriptor %d: %s; stopping", fd, ec.message());
    stop.Cancel();
    return stop;
  }
  // A stop from this side ends the read; it runs after the read began, on the strand.
  std::weak_ptr<StopWait> weak = wait;
  wait->on_stop.emplace(stop.token(), std::function<void()>([weak, ex = wait->pipe.get_executor()] {
    boost::asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->pipe.cancel();
    });
  }));
  boost::asio::post(wait->pipe.get_executor(), [wait] {
    if (wait->stop.Done()) return;
    wait->pipe.async_read_some(boost::asio::buffer(&wait->byte, 1),
                               [wait](const boost::system::error_code&, size_t) { wait->stop.Cancel(); });
  });
  return stop;
}
base::Result<StartedWorker> StartWorker(const std::vector<std::string>&) { return base::Fail(NotHere()); }
base::Result<std::pair<std::unique_ptr<wire::Stream>, std::unique_ptr<wire::Stream>>> WorkerPipes(
    const StartedArgs& args) {
  if (base::Status s = HasWorkerPipes(args); !s) return base::Fail(s.error());
  return std::pair{host::workbridge::OsStream(static_cast<intptr_t>(args.Handle("in")), "host-to-worker"),
                   host::workbridge::OsStream(static_cast<intptr_t>(args.Handle("out")), "worker-to-host")};
}
base::Status AsAdministrator(std::span<const std::string>) { return base::Fail(NotHere()); }

}  // namespace quillmere::winsvc
