#pragma once
// The Windows service and the processes it starts, as the rest of the
// program sees them: the service's entry, the queries on it, the launch of
// the user's worker with its pipes, the child side of the handle arguments,
// and the hand-over of a command to an elevated window. Windows only: on
// Linux the queries say "no service" and the rest fails.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "net/wire/framer.h"
#include "platform/windows/winsvc/args.h"
#include "platform/windows/winsvc/install.h"
#include "platform/windows/winsvc/supervisor.h"

namespace quillmere::winsvc {

// The service's data folder and the installed program's folder.
std::filesystem::path DataDir();
std::filesystem::path ProgramDir();
// Whether the service "Quillmere" is registered (and may be queried).
bool Installed();
// Whether this process runs as the local system account; or is elevated.
bool IsSystem();
bool IsElevated();

// `service run`: the body of the service; returns once the control manager stopped it.
base::Status Run(std::span<const std::string> global);

// The machine as the install steps use it.
std::unique_ptr<Machine> ThisMachine();

// The per-session host's request for Ctrl+Alt+Delete: sets the attention
// event the service passed (UseAttention); false without one.
void UseAttention(uint64_t handle);
bool Attention();

// A child's stop request: done once the parent process ends or sets the stop event.
base::Context Stopped(const StartedArgs& args);

// The user's worker, started by the per-session host into its own session.
struct StartedWorker {
  std::unique_ptr<Child> child;
  std::unique_ptr<wire::Stream> from;  // worker-to-host
  std::unique_ptr<wire::Stream> to;    // host-to-worker
};
base::Result<StartedWorker> StartWorker(const std::vector<std::string>& words);
// In the worker: the streams from and to the per-session host.
base::Result<std::pair<std::unique_ptr<wire::Stream>, std::unique_ptr<wire::Stream>>> WorkerPipes(
    const StartedArgs& args);

// The parameters for the elevated console that runs the installed program
// with the words: "/k" and the quoted command line inside one pair of
// double quotes. Words a new window can't carry are refused.
base::Result<std::string> AdminParameters(const std::filesystem::path& program, std::span<const std::string> words);
// Runs the words in a new elevated console window with the installed program.
base::Status AsAdministrator(std::span<const std::string> words);

}  // namespace quillmere::winsvc
