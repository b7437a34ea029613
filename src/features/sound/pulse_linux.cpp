#include "features/sound/pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/proc/run.h"

namespace quillmere::sound {

namespace {

constexpr const char* kSinkName = "quillmere";
constexpr const char* kMonitor = "quillmere.monitor";

// Starts the program (found on PATH) with the environment; its standard
// output goes to out (or /dev/null when out is -1), its errors to /dev/null.
base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int out) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // PATH of this process finds the program; the child gets the session's environment.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::Sprintf("starting %s: %s", program, std::strerror(rc)));
  return pid;
}

// Runs pactl with the arguments, killed after the limit; its result is the run's error.
base::Status Pactl(const Session& s, const std::vector<std::string>& args, base::Duration limit,
                   const base::Context& stop) {
  proc::Command command;
  // PATH of this process finds the program; the child gets the session's environment.
  command.program = proc::FindProgram("pactl");
  if (command.program.empty()) return base::Fail(base::Sprintf("starting pactl: %s", std::strerror(ENOENT)));
  command.args = {"pactl"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = s.AppEnv();
  proc::RunLimits limits;
  limits.time = limit;
  limits.most = 0;
  auto ran = proc::RunCapture(stop, std::move(command), limits);
  if (!ran && (ran.error().Is(proc::ErrTookTooLong()) || stop.Done())) return base::Fail("pactl: signal: killed");
  if (!ran) return base::Fail(ran.error());
  if (ran->status == 0) return base::Ok();
  if (ran->status > 0) return base::Fail(base::Sprintf("pactl: exit status %d", ran->status));
  return base::Fail("pactl: signal: killed");
}

class ParecCapture : public Capture {
 public:
  ParecCapture(pid_t pid, int fd, Deliver deliver) : pid_(pid) {
    reader_ = std::thread([this, fd, deliver = std::move(deliver)] {
      ReadChunks(fd, deliver);
      close(fd);
      // Waits for the end without reaping, so that Stop never signals a
      // process id that was reaped and handed to another process.
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
    });
  }
  ~ParecCapture() override {
    Stop();
    if (reader_.joinable()) reader_.join();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_ || reaped_) return;
    stopped_ = true;
    kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool stopped_ = false;
  bool reaped_ = false;
  std::thread reader_;
};

}  // namespace

std::vector<std::string> PulseAudioArgs() {
  return {"--daemonize=no",
          "--exit-idle-time=-1",
          "--use-pid-file=no",
          "--realtime=no",
          "--high-priority=no",
          "--log-target=stderr",
          "-n",
          "--load=module-native-protocol-unix",
          "--load=module-null-sink sink_name=quillmere rate=48000 channels=2 "
          "sink_properties=device.description=Quillmere",
          "--load=module-suspend-on-idle timeout=3"};
}

Server::Server(std::shared_ptr<Session> session, const base::Context& stop, ServerConfig cfg) : stop_(stop.Child()) {
  if (!cfg.present) cfg.present = [](const std::string& name) { return !proc::FindProgram(name).empty(); };
  if (cfg.present("pipewire-pulse") && cfg.present("pactl")) {
    session->Keep("pipewire-pulse", {});
    loading_ = std::thread([session, stop = stop_, cfg] {
      for (int i = 0; i < cfg.tries; ++i) {
        if (!stop.SleepFor(cfg.between)) return;
        if (Pactl(*session,
                  {"load-module", "module-null-sink", std::string("sink_name=") + kSinkName, "rate=48000",
                   "channels=2", "sink_properties=device.description=Quillmere"},
                  cfg.pactl_limit, stop)) {
          (void)Pactl(*session, {"set-default-sink", kSinkName}, cfg.pactl_limit, stop);
          return;
        }
      }
      base::Log("audio: pipewire-pulse didn't answer; no sound");
    });
  } else if (!cfg.present("pulseaudio")) {
    base::Log("audio: no PulseAudio or pipewire-pulse here: no sound");
    return;
  } else {
    session->Keep("pulseaudio", PulseAudioArgs());
  }
  if (cfg.present("parec")) {
    ok_ = true;
    return;
  }
  base::Log("audio: parec (pulseaudio-utils) is missing: no sound");
}

Server::~Server() {
  stop_.Cancel();
  if (loading_.joinable()) loading_.join();
}

std::unique_ptr<Server> StartServer(std::shared_ptr<Session> session, const base::Context& stop, ServerConfig cfg) {
  auto server = std::make_unique<Server>(std::move(session), stop, std::move(cfg));
  if (!server->ok()) return nullptr;
  return server;
}

void ReadChunks(int fd, const Deliver& deliver) {
  for (;;) {
    std::array<uint8_t, kChunkBytes> chunk;
    size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = read(fd, chunk.data() + got, chunk.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a short last read is not delivered
      got += static_cast<size_t>(n);
    }
    if (!Silent(chunk)) deliver(chunk, base::Clock::now());
  }
}

base::Result<std::shared_ptr<Capture>> Start(const std::vector<std::string>& env, Deliver deliver) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail("parec: making the pipe: " + std::string(std::strerror(errno)));
  auto pid = Spawn("parec",
                   {std::string("--device=") + kMonitor, "--format=s16le", base::Sprintf("--rate=%d", kRate),
                    base::Sprintf("--channels=%d", kChannels), "--latency-msec=20", "--client-name=Quillmere"},
                   env, fds[1]);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return base::Fail(pid.error());
  }
  return std::shared_ptr<Capture>(std::make_shared<ParecCapture>(*pid, fds[0], std::move(deliver)));
}

Recorder PulseRecorder(std::function<std::vector<std::string>()> env) {
  // The captures' ends, joined once the recorder and every stop have gone.
  auto ending = std::make_shared<base::TaskGroup>();
  return [env = std::move(env), ending](Deliver deliver) -> base::Result<Stop> {
    auto cap = Start(env(), std::move(deliver));
    if (!cap) return base::Fail(cap.error());
    // The stop function owns the capture: its reading task ends with it.
    return Stop([cap = std::move(*cap), ending]() mutable {
      if (!cap) return;
      cap->Stop();
      ending->Spawn([c = std::move(cap)] {});  // joins the reader away from the caller
    });
  };
}

}  // namespace quillmere::sound
