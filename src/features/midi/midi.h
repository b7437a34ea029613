#pragma once
// A phone as a MIDI controller of the computer: its channel voice messages
// are written to one MIDI port that music programs read, and what they send
// into the port goes back to every asking phone. The port opens when the
// first phone asks and closes a minute after the last one stopped; notes a
// phone leaves sounding are let go when it stops.

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"

namespace quillmere::midi {

using namespace std::chrono_literals;

using Message = std::vector<uint8_t>;

// The most MIDI bytes one record carries, either way.
inline constexpr size_t kMaxRecord = 256;

// The payload cut into whole channel voice messages, or nothing when it
// breaks the rules (empty, too long, running status, system messages, data
// bytes missing or out of range).
std::optional<std::vector<Message>> Split(std::span<const uint8_t> payload);

// What one phone left sounding.
class Guard {
 public:
  void Played(const Message& m);
  // The messages that let go of it all; the guard is cleared.
  std::vector<Message> Release();

 private:
  std::array<std::bitset<128>, 16> held_{};
  uint16_t sustain_ = 0, played_ = 0;
};

// The port as the platform opens it.
class Port {
 public:
  virtual ~Port() = default;
  virtual base::Status Close() = 0;
  virtual std::string Name() = 0;   // for the phone
  virtual std::string Where() = 0;  // for the log
  // The messages in order, as one write.
  virtual base::Status Write(const std::vector<Message>& messages) = 0;
};
// Opens the port; feedback is called with the messages arriving from it.
using Opener = std::function<base::Result<std::unique_ptr<Port>>(std::function<void(std::vector<Message>)> feedback)>;

// The system cannot have a port: the sentence for the phone, and the cause.
// Its message is the reason, then the cause's in parentheses.
base::Error UnavailableError(std::string reason, base::Error cause);

// This system's port and whether one could be had at all.
base::Result<std::unique_ptr<Port>> OpenPort(std::function<void(std::vector<Message>)> feedback);
bool PortUsable();

// Anything that sends one record of a kind to a phone (each link serves it).
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendMIDI(uint8_t kind, std::span<const uint8_t> payload) = 0;
};

class Service {
 public:
  struct Options {
    Opener open;
    std::function<bool()> usable;
    base::Duration idle = 60s;  // the port closes when nobody asked this long
    base::Duration log_gap = 60s;  // between log lines of dropped records
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  Service(Options options, base::Loop& loop);
  ~Service();

  void Want(const std::shared_ptr<Client>& client, bool on);
  bool Asking(const Client* client);
  void Gone(const Client* client);
  void Received(const Client* client, std::span<const uint8_t> payload);
  bool Usable();
  struct Figures {
    bool open = false;
    std::string name;
    int clients = 0;
  };
  Figures State();

 private:
  // The status record's JSON.
  std::string OpenLocked();
  void Feedback(std::vector<Message> messages);
  void CloseIfIdle(uint64_t armed);

  Options opt_;
  base::Loop& loop_;
  base::Lifetime life_;
  base::TaskGroup warm_;
  std::mutex mu_;
  struct Asker {
    std::shared_ptr<Client> client;
    Guard guard;
  };
  std::map<const Client*, Asker> clients_;
  std::unique_ptr<Port> port_;
  bool closing_ = false;  // a close timer is pending
  uint64_t idle_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_;
};

}  // namespace quillmere::midi
