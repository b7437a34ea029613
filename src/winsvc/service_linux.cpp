// Linux has no Windows service: the queries say so and the rest fails.

#include "store/folders.h"
#include "winsvc/service.h"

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
base::Context Stopped(const StartedArgs&) { return base::Context::Background().Child(); }
base::Result<StartedWorker> StartWorker(const std::vector<std::string>&) { return base::Fail(NotHere()); }
base::Result<std::pair<std::unique_ptr<wire::Stream>, std::unique_ptr<wire::Stream>>> WorkerPipes(
    const StartedArgs& args) {
  if (base::Status s = HasWorkerPipes(args); !s) return base::Fail(s.error());
  return base::Fail(NotHere());
}
base::Status AsAdministrator(std::span<const std::string>) { return base::Fail(NotHere()); }

}  // namespace quillmere::winsvc
