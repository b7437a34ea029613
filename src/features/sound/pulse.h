#pragma once
// The desktop session's sound on Linux: a PulseAudio-compatible server kept
// running in the session with a null sink of the program's own as the
// default output, whose monitor parec records in 20 ms chunks of the
// phones' format.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "features/sound/sound.h"

namespace quillmere::sound {

// What the sound server needs of the desktop session.
class Session {
 public:
  virtual ~Session() = default;
  // The environment of programs run in the session ("NAME=value").
  virtual std::vector<std::string> AppEnv() const = 0;
  // Keeps the helper program running, restarted with back-off.
  virtual void Keep(const std::string& name, const std::vector<std::string>& args) = 0;
};

struct ServerConfig {
  // Whether a program is on the search path (tests hide some).
  std::function<bool(const std::string&)> present;
  int tries = 50;
  base::Duration between = std::chrono::milliseconds(200);
  base::Duration pactl_limit = std::chrono::seconds(3);
};

// The sound server started in a session. With pipewire-pulse the sink is
// loaded by a task of the server's, which ends with `stop` or when the
// server goes, which waits for it.
class Server {
 public:
  Server(std::shared_ptr<Session> session, const base::Context& stop, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Whether capturing can work.
  bool ok() const { return ok_; }

 private:
  base::Context stop_;
  bool ok_ = false;
  std::thread loading_;
};

// Makes sure a sound server with the program's sink runs in the session;
// nothing when capturing cannot work.
std::unique_ptr<Server> StartServer(std::shared_ptr<Session> session, const base::Context& stop,
                                    ServerConfig config = {});

// The arguments pulseaudio is kept running with.
std::vector<std::string> PulseAudioArgs();

// One running parec and the task reading it.
class Capture {
 public:
  virtual ~Capture() = default;
  // Ends the recording; safe more than once and from any task.
  virtual void Stop() = 0;
};

// Records the sink's monitor; deliver gets each chunk that is not silent,
// with the time it was read, on the capture's task.
base::Result<std::shared_ptr<Capture>> Start(const std::vector<std::string>& env, Deliver deliver);

// The recorder over Start, for the host's sound feature.
Recorder PulseRecorder(std::function<std::vector<std::string>()> env);

// Reads whole chunks from the descriptor until it ends, delivering those
// that are not silent; a short last read is dropped.
void ReadChunks(int fd, const Deliver& deliver);

}  // namespace quillmere::sound
