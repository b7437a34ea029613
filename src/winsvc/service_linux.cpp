// Linux has no Windows service: the queries say so and the rest fails. The
// worker's side alone is the same on both: a worker started with its pipes'
// descriptors and a stop descriptor (the reading end of a pipe its parent
// holds) runs as it does under the service, so the role can be tried here.

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "store/folders.h"
#include "winsvc/service.h"
#include "workbridge/pipe.h"

namespace quillmere::winsvc {

namespace {

base::Error NotHere() { return base::Error("the Quillmere service is a Windows service"); }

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
// A byte on the stop descriptor, or its end when the parent is gone, asks the stop.
base::Context Stopped(const StartedArgs& args) {
  const base::Context stop = base::Context::Background().Child();
  const int fd = static_cast<int>(args.Handle("stop"));
  std::thread([stop, fd] {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    stop.Cancel();
  }).detach();
  return stop;
}
base::Result<StartedWorker> StartWorker(const std::vector<std::string>&) { return base::Fail(NotHere()); }
base::Result<std::pair<std::unique_ptr<wire::Stream>, std::unique_ptr<wire::Stream>>> WorkerPipes(
    const StartedArgs& args) {
  if (base::Status s = HasWorkerPipes(args); !s) return base::Fail(s.error());
  return std::pair{workbridge::OsStream(static_cast<intptr_t>(args.Handle("in")), "host-to-worker"),
                   workbridge::OsStream(static_cast<intptr_t>(args.Handle("out")), "worker-to-host")};
}
base::Status AsAdministrator(std::span<const std::string>) { return base::Fail(NotHere()); }

}  // namespace quillmere::winsvc
