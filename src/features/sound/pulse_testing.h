#pragma once
// A real PulseAudio server for tests (Linux): started with the program's own
// arguments (and so its null sink) in a private runtime folder, killed and
// removed at the end; Play sends samples into its default sink.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/temp_dir_testing.h"
#include "features/sound/pulse.h"

namespace quillmere::sound::testing {

class PulseServer {
 public:
  PulseServer() {
    dir_ = temp_.path();
    const char* path = std::getenv("PATH");
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), std::string("PATH=") + (path ? path : "")};
    std::vector<std::string> args = PulseAudioArgs();
    pid_ = Spawn("pulseaudio", args);
    if (pid_ <= 0) return;
    // Up when a client can talk to it.
    const auto until = base::Clock::now() + std::chrono::seconds(10);
    while (base::Clock::now() < until) {
      if (std::filesystem::exists(dir_ / "pulse" / "native") && Run("pactl", {"info"}) == 0) {
        up_ = true;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Why the server is not there, or "".
  std::string Lacking() const {
    for (const char* p : {"pulseaudio", "parec", "paplay", "pactl"}) {
      if (Run("sh", {"-c", std::string("command -v ") + p}) != 0) return std::string(p) + " is missing";
    }
    return up_ ? "" : "pulseaudio did not come up";
  }
  const std::vector<std::string>& Env() const { return env_; }

  // Plays interleaved 48 kHz stereo samples into the default sink; returns once played.
  bool Play(const std::vector<int16_t>& samples) {
    const auto file = dir_ / ("play" + std::to_string(plays_++) + ".raw");
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    return Run("paplay", {"--raw", "--format=s16le", "--rate=48000", "--channels=2", file.string()}) == 0;
  }

  // A sine tone of the frequency and amplitude, both channels alike.
  static std::vector<int16_t> Tone(double hz, double seconds, double amplitude) {
    std::vector<int16_t> s;
    const int n = static_cast<int>(seconds * 48000);
    for (int i = 0; i < n; ++i) {
      const auto v = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000));
      s.push_back(v);
      s.push_back(v);
    }
    return s;
  }

  // The frequency of the left channel of 48 kHz stereo samples, by its zero crossings.
  static double Frequency(const std::vector<int16_t>& s) {
    int crossings = 0;
    for (size_t i = 2; i < s.size(); i += 2) crossings += (s[i - 2] < 0) != (s[i] < 0);
    return crossings / 2.0 / (static_cast<double>(s.size()) / 2 / 48000);
  }

 private:
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  int Run(const std::string& program, const std::vector<std::string>& args) const {
    const pid_t pid = Spawn(program, args);
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  base::TempDir temp_{"qm-pulse"};
  std::filesystem::path dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool up_ = false;
  int plays_ = 0;
};

}  // namespace quillmere::sound::testing
